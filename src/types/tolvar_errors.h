// The program's error values: fixed errors compared with Error::Is, and constructors whose message
// embeds their arguments. Every one carries the code name that decides its HTTP-style status
// (error_code of a job record) and its gRPC status on the local IPC.
#pragma once

#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar {

inline const Error ErrNoConfig{"missing config", code::kInternal};
inline const Error ErrGhostPadFailed{"failed to add ghost pad to bin", code::kInternal};
inline const Error ErrBinAlreadyAdded{"bin already added to pipeline", code::kInternal};
inline const Error ErrWrongHierarchy{"pipeline can contain bins or elements, not both", code::kInternal};
inline const Error ErrPipelineFrozen{"pipeline frozen", code::kInternal};
inline const Error ErrSinkNotFound{"sink not found", code::kInternal};
inline const Error ErrNonStreamingPipeline{"UpdateStream called on non-streaming tolvar", code::kInvalidArgument};
inline const Error ErrNoCompatibleCodec{"no supported codec is compatible with all outputs", code::kInvalidArgument};
inline const Error ErrNoCompatibleFileOutputType{
    "no supported file output type is compatible with the selected codecs", code::kInvalidArgument};
inline const Error ErrTolvarNotFound{"tolvar not found", code::kNotFound};
inline const Error ErrSubscriptionFailed{"failed to subscribe to track", code::kUnavailable};
inline const Error ErrNotEnoughCPU{"not enough CPU", code::kUnavailable};
inline const Error ErrShuttingDown{"server is shutting down", code::kUnavailable};

// "could not parse config: <cause>" (invalid_argument); the cause stays in the wrap chain.
Error ErrCouldNotParseConfig(Error cause);
// "request has missing or invalid field: <field>" (invalid_argument).
Error ErrInvalidInput(std::string_view field);
// "format <output type> incompatible with codec <codec>" (invalid_argument).
Error ErrIncompatible(std::string_view output_type, std::string_view codec);
// "invalid url <url>: <reason>" (invalid_argument).
Error ErrInvalidUrl(std::string_view url, std::string_view reason);
// "<feature> is not yet supported" (invalid_argument).
Error ErrNotSupported(std::string_view feature);
// "template page load failed: <reason>" (invalid_argument).
Error ErrPageLoadFailed(std::string_view reason);
// "browser ended unexpectedly: <reason>" (unavailable): the web job's browser died while recording.
Error ErrBrowserEnded(std::string_view reason);
// "stream <url> not found" (not_found).
Error ErrStreamNotFound(std::string_view url);
// "participant <identity> not found" (not_found).
Error ErrParticipantNotFound(std::string_view identity);
// "track <track id> not found" (not_found).
Error ErrTrackNotFound(std::string_view track_id);
// "CPU exhausted: <cores, two decimals> cores used" (permission_denied).
Error ErrCPUExhausted(double cores_used);
// "<location> upload failed: <cause>" with code "unknown"; the cause stays in the wrap chain.
Error ErrUploadFailed(std::string_view location, Error cause);
// "failed to link <src> to <sink>: <status>" (internal).
Error ErrPadLinkFailed(std::string_view src_pad, std::string_view sink_pad, std::string_view link_status);
// A media-framework error with its own text (internal).
Error ErrGstPipelineError(std::string_view framework_message);
// A child process (display server, audio server, browser) that failed to start: its text (internal).
Error ErrProcessStartFailed(const Error& start_error);

}  // namespace tolvar
