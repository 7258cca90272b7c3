// Status operations on a job's record. Each reads the clock once and uses that one value for every
// time it sets, so updated_at and ended_at of a final record are equal. The record has no lock of its
// own: its owner serialises changes and copies it before sending.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvanta/tolvar.pb.h"
#include "types/errors.h"

namespace tolvar::info {

// Nanoseconds since the Unix epoch.
int64_t NowNanos();

// status := `status`; updated_at := now.
void UpdateStatus(orvanta::TolvarInfo& info, orvanta::TolvarStatus status);
// TOLVAR_COMPLETE; updated_at and ended_at := now.
void SetComplete(orvanta::TolvarInfo& info);
// TOLVAR_FAILED; error := the error's text; error_code := the HTTP-style status of its code unless
// the error carries no code or "unknown" (then error_code stays); updated_at and ended_at := now.
void SetFailed(orvanta::TolvarInfo& info, const Error& err);
// TOLVAR_ABORTED; error := message; error_code := 412; updated_at and ended_at := now.
void SetAborted(orvanta::TolvarInfo& info, std::string_view message);
// TOLVAR_LIMIT_REACHED; error := "Session limit reached"; error_code := 413; updated_at and
// ended_at := now.
void SetLimitReached(orvanta::TolvarInfo& info);

// True for the statuses after which a job changes no more.
bool IsFinal(orvanta::TolvarStatus status);

}  // namespace tolvar::info
