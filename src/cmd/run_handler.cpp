// The handler mode: one job in its own process. Inputs come from the environment (or flags when
// started by hand) and are removed from the environment at once, so no child of the handler sees
// the configuration's secrets. The job's scratch directory becomes TMPDIR for everything the handler
// and its children write. The handler library plugs in at the marked seam.
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/modes.h"
#include "cmd/redis_check.h"
#include "cmd/signals.h"
#include "config/service_config.h"
#include "logging/logger.h"
#include "rpc/tolvar.pb.h"
#include "types/tolvar_errors.h"

namespace tolvar::cmd {

Status mkdirAll(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path", code::kInternal);
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Errorf(code::kInternal, "mkdir {}: {}", prefix, std::strerror(errno));
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf(code::kInternal, "mkdir {}: not a directory", path);
  return OK();
}

Status runHandler(const HandlerFlags& flags) {
  if (flags.config.empty()) return ErrNoConfig;

  rpc::StartTolvarRequest request;
  google::protobuf::util::JsonParseOptions json_options;  // defaults: unknown members are an error
  auto decoded = google::protobuf::util::JsonStringToMessage(flags.request, &request, json_options);
  unsetenv(kEnvHandlerConfig);
  unsetenv(kEnvHandlerRequest);
  if (!decoded.ok()) return Error(std::string(decoded.message()), code::kInvalidArgument);

  // Seam (job configuration): NewPipelineConfig(flags.config, request) replaces this parse; it
  // parses the same text and sets up the logger with the same pairs.
  TOLVAR_ASSIGN_OR_RETURN(config::HandlerBaseConfig conf, config::ParseBaseConfigYAML(flags.config));
  logging::Fields pairs = {{"nodeID", conf.base.nodeid},
                           {"handlerID", conf.handler_id},
                           {"clusterID", conf.base.cluster_id},
                           {"tolvarID", request.tolvar_id()}};
  TOLVAR_RETURN_IF_ERROR(conf.base.initLogger(pairs));
  logging::Debugw("handler launched");

  TOLVAR_RETURN_IF_ERROR(mkdirAll(conf.tmp_dir));
  if (setenv("TMPDIR", conf.tmp_dir.c_str(), 1) != 0)
    return Errorf(code::kInternal, "setenv TMPDIR: {}", std::strerror(errno));

  // Seam (bus): create the Redis client and the message bus from the configuration's redis keys.
  TOLVAR_RETURN_IF_ERROR(CheckRedis(conf.base.redis));

  TOLVAR_ASSIGN_OR_RETURN(auto interrupt, SignalQueue::Install({SIGINT}));

  // Seam (handler): handler::NewHandler(pipeline_config, bus) — on failure log "failed to create
  // handler" and return the error — then a task that waits on `interrupt`, logs "exit requested,
  // stopping recording and shutting down", records "service terminated by deployment" and asks the
  // controller for end-of-stream; then Run to completion and return OK whatever the job's outcome.
  Error unavailable("the handler is not part of this build yet", code::kUnimplemented);
  logging::Errorw("failed to create handler", unavailable);
  return unavailable;
}

}  // namespace tolvar::cmd
