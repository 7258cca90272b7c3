// The two process modes of the tolvar executable. Each returns the first error of its start
// sequence; main prints it and exits 1. A mode that returns OK exits 0.
#pragma once

#include <string>

#include "types/errors.h"

namespace tolvar::cmd {

struct ServiceFlags {
  std::string config_file;  // --config / TOLVAR_CONFIG_FILE
  std::string config_body;  // --config-body / TOLVAR_CONFIG_BODY; wins over the file
};

struct HandlerFlags {
  std::string config;   // --config / TOLVAR_HANDLER_CONFIG: YAML text, not a path
  std::string request;  // --request / TOLVAR_HANDLER_REQUEST: StartTolvarRequest as canonical JSON
  // --input-fd: a descriptor holding both (ipc/handler_input.h); how the service starts handlers.
  // Without it the two texts above are used.
  int input_fd = -1;
};

inline constexpr const char* kEnvConfigFile = "TOLVAR_CONFIG_FILE";
inline constexpr const char* kEnvConfigBody = "TOLVAR_CONFIG_BODY";
inline constexpr const char* kEnvHandlerConfig = "TOLVAR_HANDLER_CONFIG";
inline constexpr const char* kEnvHandlerRequest = "TOLVAR_HANDLER_REQUEST";

Status runService(const ServiceFlags& flags);
Status runHandler(const HandlerFlags& flags);
// `tolvar check`: prints one line per item the service needs; an error when a required one is missing.
Status runCheck(const ServiceFlags& flags);

// The configuration text of the service: the body when non-empty, else the file read whole, else
// "missing config". Read errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> serviceConfigText(const ServiceFlags& flags);

}  // namespace tolvar::cmd
