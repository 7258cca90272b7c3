// The parallel part of a multipart upload (S3 parts, Azure blocks): a few threads take part
// numbers in order from one counter until none are left. The first failure stops the hand-out;
// parts already under way finish, and that first failure is the result.
#pragma once

#include <functional>

#include "types/errors.h"

namespace tolvar::uploader {

// Calls `send(i)` once for each part i in [0, parts) on up to `concurrency` threads (at least
// one); returns at once when there are no parts.
Status UploadParts(int parts, int concurrency, const std::function<Status(int part)>& send);

}  // namespace tolvar::uploader
