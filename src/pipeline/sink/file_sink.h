// The file sink: after the graph has finished the container file, uploads it and its manifest and
// fills the file's result record. A file kept in the backup directory is reported where it really
// is: the result's location is the backup path and the job's details say so.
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

 private:
  std::shared_ptr<uploader::Uploader> uploader_;
  config::PipelineConfig* conf_;
  std::shared_ptr<config::FileConfig> file_;
  bool keep_local_ = false;  // an upload failed and the file is in the staging directory only
};

}  // namespace tolvar::sink
