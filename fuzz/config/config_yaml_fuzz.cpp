// Feeds arbitrary text to the configuration readers. Beyond not crashing, a handler configuration
// that parses must survive the trip through BaseConfigToYAML unchanged, and a duration text that
// parses must read back from its formatted form as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/duration.h"
#include "config/service_config.h"
#include "fuzz_input.h"

using namespace tolvar::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolvar::fuzz::InputText(data, size);

  ServiceConfig service;
  (void)ParseServiceConfigYAML(text, service);

  auto handler = ParseBaseConfigYAML(text);
  if (handler.ok()) {
    std::string yaml = BaseConfigToYAML(handler->base, handler->handler_id, handler->tmp_dir);
    auto again = ParseBaseConfigYAML(yaml);
    if (!again.ok() || !(*again == *handler)) std::abort();
  }

  auto d = ParseDuration(text);
  if (d.ok()) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back.ok() || *back != *d) std::abort();
  }
  return 0;
}
