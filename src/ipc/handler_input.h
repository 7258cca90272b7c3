// How a handler receives its inputs. Its configuration and start request hold secrets (API secret,
// storage keys, stream keys) and can be far larger than one environment string may be (128 KiB),
// so they travel in a sealed memory file the child inherits as descriptor kHandlerInputFd and reads
// once. The handler's environment is an allow-list of the service's: nothing secret is in any
// /proc/<pid>/environ of a handler or its children. Variables a handler needs that may hold secrets
// (storage credentials, proxies with passwords) travel in the input and are set by the handler in
// its own process only; children get allow-listed environments of their own.
#pragma once

#include <map>
#include <string>

#include "ipc/ipc.pb.h"
#include "types/errors.h"
#include "types/fd.h"
#include "types/process.h"

namespace tolvar::ipc {

inline constexpr int kHandlerInputFd = 3;
// Set by the service's process manager on every handler it starts: the descriptor numbers of the
// read end of the service's lifeline pipe and of the job's id lock (see service/process_manager.h).
inline constexpr char kEnvServiceLifelineFd[] = "TOLVAR_SERVICE_LIFELINE_FD";
inline constexpr char kEnvJobLockFd[] = "TOLVAR_JOB_LOCK_FD";
inline constexpr int kServiceLifelineFd = 4;
inline constexpr int kJobLockFd = 5;
inline constexpr char kInputFdFlag[] = "--input-fd";
// Inputs larger than this are refused by the reader (the service never writes one).
inline constexpr size_t kMaxHandlerInput = 64u << 20;

// The part of `env` a handler process starts with.
std::map<std::string, std::string> HandlerEnvironment(const std::map<std::string, std::string>& env);
// The part of `env` handed over privately in the input.
std::map<std::string, std::string> PrivateEnvironment(const std::map<std::string, std::string>& env);

// A sealed, read-only memory file holding `input`, positioned at its start.
Result<UniqueFd> WriteHandlerInput(const ::ipc::HandlerInput& input);
// Reads the whole input from `fd` and closes it.
Result<::ipc::HandlerInput> ReadHandlerInput(int fd);

// The command that starts `executable` as the handler of one job: argv, working directory "/",
// the allow-listed environment of this process, and the input on its descriptor.
Result<SpawnOptions> HandlerCommand(const std::string& executable, const std::string& configYAML,
                                    const std::string& requestJSON);

}  // namespace tolvar::ipc
