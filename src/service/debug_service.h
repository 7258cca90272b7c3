// Debug access to running jobs through their handlers' IPC: the pipeline graph of a job and the
// profiles of a handler. The HTTP routes that expose them build on these calls.
#pragma once

#include <memory>
#include <string>

#include "service/process_manager.h"
#include "types/errors.h"

namespace tolvar::service {

class DebugService {
 public:
  explicit DebugService(std::shared_ptr<ProcessManager> pm) : pm_(std::move(pm)) {}
  virtual ~DebugService() = default;

  // The job's pipeline graph in DOT; "tolvar not found" for an unknown job.
  Result<std::string> GetPipelineDot(const std::string& tolvarID);
  // A named profile of the job's handler.
  Result<std::string> GetPProf(const std::string& tolvarID, const std::string& name, int timeout, int debug);

 protected:
  std::shared_ptr<ProcessManager> pm_;
};

}  // namespace tolvar::service
