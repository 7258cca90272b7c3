/*
 * Writes status changes straight into the record the caller passes in. The setters that end a job
 * share finish for status and times, then add error fields where the ending has them. None looks
 * at the present status, so a second ending overwrites the first unless the caller asks IsFinal
 * beforehand.
 */
#include "info/tolvar_info.h"

#include <chrono>
#include <string>

namespace tolvar::info {

namespace {
constexpr int32_t kAbortedStatus = 412;
constexpr int32_t kLimitReachedStatus = 413;
constexpr char kSessionLimitReached[] = "Session limit reached";

void finish(orvanta::TolvarInfo& info, orvanta::TolvarStatus status) {
  const int64_t now = NowNanos();
  info.set_status(status);
  info.set_updated_at(now);
  info.set_ended_at(now);
}
}  // namespace

int64_t NowNanos() {
  // Wall-clock time can be stepped back, so a later stamp may be smaller than an earlier one.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Leaves ended_at alone: a final status set through here would satisfy IsFinal yet record no new
// end time.
void UpdateStatus(orvanta::TolvarInfo& info, orvanta::TolvarStatus status) {
  info.set_status(status);
  info.set_updated_at(NowNanos());
}

// Error text and code set earlier stay on the completed record.
void SetComplete(orvanta::TolvarInfo& info) { finish(info, orvanta::TOLVAR_COMPLETE); }

void SetFailed(orvanta::TolvarInfo& info, const Error& err) {
  finish(info, orvanta::TOLVAR_FAILED);
  info.set_error(err.text());
  const std::string_view c = err.code();
  if (!c.empty() && c != code::kUnknown) info.set_error_code(HTTPStatusOf(c));
}

void SetAborted(orvanta::TolvarInfo& info, std::string_view message) {
  finish(info, orvanta::TOLVAR_ABORTED);
  info.set_error(std::string(message));
  info.set_error_code(kAbortedStatus);
}

void SetLimitReached(orvanta::TolvarInfo& info) {
  finish(info, orvanta::TOLVAR_LIMIT_REACHED);
  info.set_error(kSessionLimitReached);
  info.set_error_code(kLimitReachedStatus);
}

bool IsFinal(orvanta::TolvarStatus status) {
  switch (status) {
    case orvanta::TOLVAR_COMPLETE:
    case orvanta::TOLVAR_FAILED:
    case orvanta::TOLVAR_ABORTED:
    case orvanta::TOLVAR_LIMIT_REACHED:
      return true;
    // A newly added final status counts as still running until it is listed above.
    default:
      return false;
  }
}

}  // namespace tolvar::info
