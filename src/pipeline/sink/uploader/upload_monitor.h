// The metrics hook the uploaders report to. The handler's metrics object implements it (or adapts to
// it); a null monitor records nothing. Calls may come from any upload thread at the same time.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvar::uploader {

class UploadMonitor {
 public:
  virtual ~UploadMonitor() = default;
  // `kind` is the caller's file kind ("file", "segment", "playlist", "image", "manifest", ...);
  // elapsed is whole milliseconds from the start of the back-end upload.
  virtual void IncUploadCountSuccess(std::string_view kind, int64_t elapsed_ms) = 0;
  virtual void IncUploadCountFailure(std::string_view kind, int64_t elapsed_ms) = 0;
  // A file whose upload failed was kept in the backup directory instead.
  virtual void IncBackupStorageWrites(std::string_view output_type) = 0;
};

}  // namespace tolvar::uploader
