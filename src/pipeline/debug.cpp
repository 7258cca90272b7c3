// Diagnostic files of a failed job (with debug.enable_profiling): the pipeline drawing, a dump of
// the process's threads and the per-track timing logs, uploaded in parallel to the debug storage.
// The controller waits at most 3 s for them; late uploads finish on tasks of the process's runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "logging/logger.h"
#include "pipeline/controller.h"
#include "pipeline/sink/uploader/uploader.h"
#include "stats/thread_dump.h"
#include "types/fd.h"
#include "types/tasks.h"

namespace tolvar::pipeline {

namespace fs = std::filesystem;

namespace {

// Gathers three kinds of diagnostics for a job and hands each to a detached thread. Two tasks
// first write a local file and then upload it; the third uploads the .csv files it finds in the
// same directory. The tasks share one uploader and hold copies of the strings they need, so they
// can outlive the call that started them. The caller collects one future per task and waits on
// these against a common deadline.
constexpr auto kDebugUploadWait = std::chrono::seconds(3);

// Creates or truncates with mode 0600 (diagnostics describe the job: private to our user) and
// writes `data`.
Status writeDebugFile(const std::string& path, const std::string& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    logging::Errorw("failed to create debug file", Error(strerror(errno)), "path", path);
    return Error("failed to create debug file");
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n <= 0) {
      logging::Errorw("failed to write debug file", Error(strerror(errno)), "path", path);
      return Error("failed to write debug file");
    }
    off += static_cast<size_t>(n);
  }
  return OK();
}

std::string joinPath(const std::string& prefix, const std::string& name) {
  // An empty prefix must not add a slash, or a relative name would become an absolute path. "dbg"
  // and "dbg/" both give "dbg/a.dot".
  if (prefix.empty()) return name;
  return prefix.back() == '/' ? prefix + name : prefix + "/" + name;
}

}  // namespace

void Controller::uploadDebugFiles() {
  if (!conf_->base.debug.enable_profiling || !debugUploaded_.Set()) return;
  const auto upload_conf = conf_->base.debug.ToUploadConfig();
  auto up = uploader::New(upload_conf, "", nullptr, options_.debug_uploader);
  if (!up.ok()) {
    logging::Errorw("failed to create uploader", up.error());
    return;
  }
  std::shared_ptr<uploader::Uploader> uploader = std::move(up).value();
  const std::string dir = config::HasUpload(upload_conf) ? conf_->TmpDir : conf_->base.debug.path_prefix;
  const std::string prefix = conf_->base.debug.path_prefix;
  const std::string id = info_->tolvar_id();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);

  auto uploadOne = [uploader, prefix](const std::string& local, const std::string& name, const char* kind) {
    auto r = uploader->Upload(local, joinPath(prefix, name), "application/octet-stream", false, kind);
    if (!r.ok()) {
      logging::Errorw("failed to upload debug file", r.error(), "path", local);
      return false;
    }
    return true;
  };
  const std::string dot = GetGstPipelineDebugDot();
  auto done = std::make_shared<std::vector<std::shared_future<void>>>();
  // Each upload owns what it uses, so one still running after the wait may outlive the controller.
  auto launch = [&](std::function<void()> f) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    done->push_back(task->get_future().share());
    if (!ProcessTasks().Spawn("debug-upload", [task] { (*task)(); }))
      logging::Errorw("failed to upload debug file", Error("no task"));
  };
  launch([=] {
    const std::string name = id + ".dot";
    const std::string local = joinPath(dir, name);
    if (writeDebugFile(local, dot).ok()) uploadOne(local, name, "debug");
  });
  launch([=] {
    const std::string name = id + ".prof";
    const std::string local = joinPath(dir, name);
    std::string dump = stats::ThreadDump();
    if (dump.empty()) {
      logging::Errorw("failed to get profile data", Error("no thread list"));
      return;
    }
    if (writeDebugFile(local, dump).ok()) uploadOne(local, name, "debug");
  });
  launch([=] {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, e)) {
      if (entry.path().extension() != ".csv") continue;
      if (!uploadOne(entry.path().string(), entry.path().filename().string(), "track")) return;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kDebugUploadWait;
  for (auto& f : *done) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      logging::Errorw("failed to upload debug files", Error("timed out"));
      return;
    }
  }
  logging::Infow("debug files uploaded");
}

}  // namespace tolvar::pipeline
