// Entry point of the tolvar executable: the command line, then one of the two modes. Without a
// command it runs the long-lived service; the hidden "run-handler" command runs one job (the service
// starts these children itself, passing their inputs on an inherited descriptor). Every start error, and
// every command-line error, is printed alone on standard output and ends the process with status 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "cmd/modes.h"
#include "config/service_config.h"
#include "ipc/handler_input.h"

namespace {

int printError(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvar;
  CLI::App app{"Orvanta Tolvar: runs the recorder in standalone mode or as a service", "tolvar"};
  app.set_version_flag("--version", std::string(config::kVersion));

  cmd::ServiceFlags service;
  app.add_option("--config", service.config_file, "Orvanta Tolvar yaml config file")->envname(cmd::kEnvConfigFile);
  app.add_option("--config-body", service.config_body, "Orvanta Tolvar yaml config body")
      ->envname(cmd::kEnvConfigBody);

  cmd::HandlerFlags handler;
  CLI::App* run_handler = app.add_subcommand("run-handler", "runs a request in a new process");
  run_handler->group("");  // hidden from help
  run_handler->add_option("--config", handler.config)->envname(cmd::kEnvHandlerConfig);
  run_handler->add_option("--request", handler.request)->envname(cmd::kEnvHandlerRequest);
  run_handler->add_option(tolvar::ipc::kInputFdFlag, handler.input_fd);
  CLI::App* check = app.add_subcommand("check", "checks that this machine has what the service needs");
  check->add_option("--config", service.config_file, "Orvanta Tolvar yaml config file")->envname(cmd::kEnvConfigFile);
  check->add_option("--config-body", service.config_body, "Orvanta Tolvar yaml config body");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests exit 0 with their text; real errors take the common error path.
    if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cout);
    return printError(e.what());
  }

  Status st = run_handler->parsed() ? cmd::runHandler(handler)
               : check->parsed()     ? cmd::runCheck(service)
                                     : cmd::runService(service);
  if (!st.ok()) return printError(st.error().text());
  return 0;
}
