// The file sink: after the graph has finished the container file, uploads it and its manifest and
// fills the file's result record. A file kept in the backup directory is reported where it really
// is: the result's location is the backup path and the job's details say so.
// A recording whose muxer did not finish (the graph stopped on an error, the disk filled) is never
// uploaded as if it were whole: an MP4 is rebuilt from its muxer's recovery file, uploaded, and the
// job's details say it is incomplete; one that cannot be rebuilt (no recovery file, no room for the
// rebuilt copy) stays where it was written and Close names it in its error.
#pragma once

#include <memory>

#include "config/pipeline_config.h"
#include "pipeline/sink/sink.h"

namespace tolvar::sink {

class FileSink : public Sink {
 public:
  FileSink(std::shared_ptr<uploader::Uploader> up, config::PipelineConfig* conf, std::shared_ptr<config::FileConfig> file)
      : uploader_(std::move(up)), conf_(conf), file_(std::move(file)) {}

  Status Start() override { return OK(); }
  Status Close() override;
  void Cleanup() override;

  // Whether end-of-stream reached the file's muxer and sink, i.e. the muxer wrote the file to its
  // end (index included). Set by the controller before Close; true until then.
  void SetMuxerFinished(bool finished) { muxer_finished_ = finished; }

 private:
  Result<std::string> rebuildCut();

  std::shared_ptr<uploader::Uploader> uploader_;
  config::PipelineConfig* conf_;
  std::shared_ptr<config::FileConfig> file_;
  bool muxer_finished_ = true;
  // The file or its manifest failed to upload and is in the staging directory only.
  bool keep_file_ = false;
  bool keep_manifest_ = false;
};

// The job's file sink, or null.
std::shared_ptr<FileSink> FileSinkOf(const SinkSet& sinks);

}  // namespace tolvar::sink
