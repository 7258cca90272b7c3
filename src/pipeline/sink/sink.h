// The sink contract and the sink set. A sink is what happens to an output after (or while) the
// media graph writes it: Start before the graph runs, Close after it ended (finishes uploads and
// fills the output's result record), Cleanup at the very end (removes local staging files, except
// files that are nowhere else because their upload failed and no backup took them).
// The outputs of one job share its staging directory: each sink removes only the files it wrote or
// was told about, and a directory goes only once it is empty, so one output's cleanup never takes a
// file another output kept.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/callbacks.h"
#include "pipeline/sink/uploader/uploader.h"
#include "types/errors.h"

namespace tolvar::sink {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
  virtual void Cleanup() = 0;
};

// Output kind ("file", "segments", "images", "websocket") -> its sinks, in output order.
using SinkSet = std::map<types::TolvarType, std::vector<std::shared_ptr<Sink>>, std::less<>>;

// The handler metrics the sinks feed: upload counts and times (through the uploaders) and the
// segment sink's queue gauges. Gauge functions are called from the metrics scraper's thread.
class SinkMonitor : public uploader::UploadMonitor {
 public:
  virtual void RegisterSegmentsChannelSizeGauge(const std::string& node_id, const std::string& cluster_id,
                                                const std::string& tolvar_id, std::function<double()> value) = 0;
  virtual void RegisterPlaylistChannelSizeGauge(const std::string& node_id, const std::string& cluster_id,
                                                const std::string& tolvar_id, std::function<double()> value) = 0;
};

struct CreateSinksOptions {
  uploader::UploaderOptions uploader = uploader::UploaderOptions::FromEnvironment();
  // Makes the WebSocket sink of a "websocket" output (content type "audio/x-raw"); the sink connects
  // when made. Without it a WebSocket output fails sink creation.
  std::function<Result<std::shared_ptr<Sink>>(config::StreamConfig&, const std::string& content_type)> websocket;
};

// Creates the job's sinks. The first failure is returned and sinks made before it are dropped
// unstarted. `conf` and `callbacks` must outlive the sinks; `monitor` may be null.
Result<SinkSet> CreateSinks(config::PipelineConfig* conf, gstreamer::Callbacks* callbacks, SinkMonitor* monitor,
                            const CreateSinksOptions& options = {});

// Where files went that were kept in the backup directory instead of the storage: the sinks add one
// line to the job's details for them, so an operator can find each file.
std::string BackupNote(const std::string& what, const std::string& location, int64_t more = 0);
void AppendDetails(orvanta::TolvarInfo& info, const std::string& note);

// Closes every sink, in set order, whatever the others answered: each output gets to finish its
// uploads. The errors are joined in one (ErrArray), none when all closed cleanly.
Status CloseSinks(const SinkSet& sinks);

// Removes the given staged files (a missing one is no error), then each directory that held one
// and every parent up to and including `stop_dir` that is left empty. Files kept for a failed
// upload are simply not in `paths`; the caller logs them.
void RemoveStagedFiles(const std::vector<std::string>& paths, const std::string& stop_dir);
// Removes `dir` when it is empty (another output may still have files there).
void RemoveDirIfEmpty(const std::string& dir);

}  // namespace tolvar::sink
