// Handler inputs on an inherited memory file, and the handler's allow-listed environment (see
// handler_input.h). A memory file rather than a pipe: the service writes it whole before the child
// exists, so no writer waits on a reader and a child that dies early costs nothing.
#include "ipc/handler_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tolvar::ipc {
namespace {

// What a handler and the programs it starts (GStreamer, PulseAudio clients, Xvfb, the browser)
// read from the environment. Nothing here holds a secret.
constexpr std::array<std::string_view, 33> kHandlerNames = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "DISPLAY", "XAUTHORITY",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "FONTCONFIG_PATH", "FONTCONFIG_FILE", "LD_LIBRARY_PATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
    // Our own settings of the handler's side: browser, storage endpoints and trust.
    "TOLVAR_CHROME_PATH", "TOLVAR_GCP_ENDPOINT", "TOLVAR_GCP_TOKEN_URL", "TOLVAR_AZURE_ENDPOINT",
    "TOLVAR_STORAGE_CA_FILE", "TOLVAR_STORAGE_CONNECT_TO", "TOLVAR_TEST_TIME_SCALE"};
constexpr std::array<std::string_view, 11> kHandlerPrefixes = {
    "LC_", "PULSE_", "GST_", "GIO_", "G_", "ORC_", "TCMALLOC_", "PERFTOOLS_", "HEAPPROFILE", "CPUPROFILE", "TOLVAR_TEST_"};
// Read by the uploaders and the HTTP client: credentials, and proxies that may carry a password.
constexpr std::array<std::string_view, 9> kPrivateNames = {
    "GOOGLE_APPLICATION_CREDENTIALS", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
    "all_proxy",                      "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
constexpr std::array<std::string_view, 1> kPrivatePrefixes = {"AWS_"};

template <size_t N, size_t M>
bool listed(std::string_view name, const std::array<std::string_view, N>& names,
            const std::array<std::string_view, M>& prefixes) {
  for (auto n : names)
    if (name == n) return true;
  for (auto p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

Error sysError(std::string_view what, int err) {
  return Errorf(code::kInternal, "{}: {}", what, std::strerror(err));
}

}  // namespace

std::map<std::string, std::string> HandlerEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env)
    if (listed(name, kHandlerNames, kHandlerPrefixes)) out.emplace(name, value);
  if (!out.count("PATH")) out["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return out;
}

std::map<std::string, std::string> PrivateEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env)
    if (listed(name, kPrivateNames, kPrivatePrefixes)) out.emplace(name, value);
  return out;
}

Result<UniqueFd> WriteHandlerInput(const ::ipc::HandlerInput& input) {
  std::string bytes;
  if (!input.SerializeToString(&bytes)) return Error("handler input: cannot encode", code::kInternal);
  UniqueFd fd(memfd_create("tolvar-handler-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return sysError("memfd_create", errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("write handler input", errno);
    done += static_cast<size_t>(n);
  }
  // Nobody may change what the child reads.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return sysError("seal handler input", errno);
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return sysError("seek handler input", errno);
  return fd;
}

Result<::ipc::HandlerInput> ReadHandlerInput(int raw) {
  UniqueFd fd(raw);
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read handler input", errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxHandlerInput) return Error("read handler input: too large", code::kInvalidArgument);
  }
  ::ipc::HandlerInput input;
  if (!input.ParseFromString(bytes)) return Error("read handler input: not a handler input", code::kInvalidArgument);
  return input;
}

Result<SpawnOptions> HandlerCommand(const std::string& executable, const std::string& configYAML,
                                    const std::string& requestJSON) {
  const auto current = CurrentEnvironment();
  ::ipc::HandlerInput input;
  input.set_config(configYAML);
  input.set_request(requestJSON);
  for (const auto& [name, value] : PrivateEnvironment(current)) (*input.mutable_env())[name] = value;
  TOLVAR_ASSIGN_OR_RETURN(UniqueFd fd, WriteHandlerInput(input));

  SpawnOptions cmd;
  cmd.argv = {executable, "run-handler", kInputFdFlag, std::to_string(kHandlerInputFd)};
  cmd.working_dir = "/";
  cmd.env = HandlerEnvironment(current);
  // Heap profiles of a handler need allocation sampling, which the allocator only reads at start;
  // one sample per 512 KiB allocated costs next to nothing. An operator's own setting is kept.
  cmd.env->try_emplace("TCMALLOC_SAMPLE_PARAMETER", "524288");
  cmd.fds.push_back({kHandlerInputFd, std::make_shared<const UniqueFd>(std::move(fd))});
  return cmd;
}

}  // namespace tolvar::ipc
