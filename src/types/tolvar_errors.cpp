/*
 * Turns details known at the point of failure into Error values, each with a code fixed by its
 * constructor. Most format their arguments into a fixed sentence; the two that take a cause by
 * value wrap it, and two others pass an existing text through unchanged. The functions share no
 * state, so they can be called in any order.
 */
#include "types/tolvar_errors.h"

#include <fmt/format.h>

namespace tolvar {

Error ErrCouldNotParseConfig(Error cause) {
  // The outer code is invalid_argument whatever code the cause carried.
  return Error::Wrap("could not parse config", std::move(cause), code::kInvalidArgument);
}

Error ErrInvalidInput(std::string_view field) {
  return Errorf(code::kInvalidArgument, "request has missing or invalid field: {}", field);
}

Error ErrIncompatible(std::string_view output_type, std::string_view codec) {
  return Errorf(code::kInvalidArgument, "format {} incompatible with codec {}", output_type, codec);
}

Error ErrInvalidUrl(std::string_view url, std::string_view reason) {
  return Errorf(code::kInvalidArgument, "invalid url {}: {}", url, reason);
}

Error ErrNotSupported(std::string_view feature) {
  return Errorf(code::kInvalidArgument, "{} is not yet supported", feature);
}

Error ErrBrowserEnded(std::string_view reason) {
  return Errorf(code::kUnavailable, "browser ended unexpectedly: {}", reason);
}

Error ErrPageLoadFailed(std::string_view reason) {
  return Errorf(code::kInvalidArgument, "template page load failed: {}", reason);
}

Error ErrStreamNotFound(std::string_view url) { return Errorf(code::kNotFound, "stream {} not found", url); }

Error ErrParticipantNotFound(std::string_view identity) {
  return Errorf(code::kNotFound, "participant {} not found", identity);
}

Error ErrTrackNotFound(std::string_view track_id) { return Errorf(code::kNotFound, "track {} not found", track_id); }

Error ErrCPUExhausted(double cores_used) {
  // Rounded to two decimals: 3.14159 gives "3.14 cores used".
  return Errorf(code::kPermissionDenied, "CPU exhausted: {:.2f} cores used", cores_used);
}

Error ErrUploadFailed(std::string_view location, Error cause) {
  // The location is formatted first, as Wrap takes a finished message: "S3" gives "S3 upload
  // failed".
  return Error::Wrap(fmt::format("{} upload failed", location), std::move(cause), code::kUnknown);
}

Error ErrPadLinkFailed(std::string_view src_pad, std::string_view sink_pad, std::string_view link_status) {
  return Errorf(code::kInternal, "failed to link {} to {}: {}", src_pad, sink_pad, link_status);
}

Error ErrGstPipelineError(std::string_view framework_message) {
  // The text is used as the message itself, not as a format pattern, so braces in it stay literal.
  return Error(std::string(framework_message), code::kInternal);
}

// Only the text is carried over; the start error's own code is replaced by internal.
Error ErrProcessStartFailed(const Error& start_error) { return Error(start_error.text(), code::kInternal); }

}  // namespace tolvar
