// Rebuilding an MP4 whose muxer never finished. The file bin has the muxer keep a recovery file
// beside each MP4 it writes (the sample tables so far, appended as the muxer goes); a recording cut
// short (the handler killed or crashed) has its media but no index, and the pair is enough to
// write an ordinary, seekable MP4 of everything up to the last sample the recovery file lists.
#pragma once

#include <chrono>
#include <string>

#include "types/errors.h"

namespace tolvar::gstreamer {

// The recovery file kept beside an MP4 recording while it is written; removed once the recording
// is finished.
std::string MP4RecoveryPath(const std::string& mp4_path);

// Writes `fixed` from the cut recording `broken` and its recovery file. Blocks until done, at most
// `limit`. `fixed` must differ from `broken`; a partial `fixed` is removed on failure.
Status RecoverMP4(const std::string& broken, const std::string& recovery, const std::string& fixed,
                  std::chrono::milliseconds limit = std::chrono::minutes(5));

// Rebuilds the cut recording at `path` in place from its recovery file, which then goes. Answers
// false, touching nothing, when there is no recovery file (another container, or a muxer that
// finished). On failure (no room for the rebuilt copy, say) the cut file and its recovery file stay.
Result<bool> RecoverMP4InPlace(const std::string& path);

}  // namespace tolvar::gstreamer
