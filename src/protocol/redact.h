// Credential and stream-key redaction for the copies of requests that leave the process (status
// records, logs). Redaction rewrites a copy in place; the caller keeps the original with its real
// credentials. Upload credentials become "{access_key}", "{secret}", ...; stream keys keep a few of
// their first and last characters so operators can tell streams apart.
#pragma once

#include <string>
#include <string_view>

#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"

namespace tolvar::protocol {

// "{" + first n + "..." + last n + "}" with n = 3, 2, 1 or 0 for texts of at least 9, 6, 3 or fewer
// characters. Characters are UTF-8 code points, so the result is valid UTF-8 whenever the text is.
std::string RedactIdentifier(std::string_view text);

// The reported form of one stream URL: for rtmp(s)://{host}(/{path})/{app}/{key}( live=1) the key
// goes through RedactIdentifier; the key of a "mux://{key}" shortcut likewise; a password in the
// URL's user information becomes "{password}". Other URLs are returned unchanged.
std::string RedactStreamUrl(std::string_view url);

// Every URL of the stream output through RedactStreamUrl.
void RedactStreamKeys(orvanta::StreamOutput& stream);

// Blanks the credentials of whichever upload target the output carries (S3, else GCP, else Azure,
// else Alibaba OSS), and the password of an upload proxy. Bucket, region, endpoint and the rest stay.
void RedactUpload(orvanta::EncodedFileOutput& output);
void RedactUpload(orvanta::SegmentedFileOutput& output);
void RedactUpload(orvanta::DirectFileOutput& output);
void RedactUpload(orvanta::ImageOutput& output);

// Every output of an encoded request: uploads of file, segment and image outputs, stream keys of
// stream outputs, then the legacy single output (file, else stream, else segments).
void RedactEncodedOutputs(orvanta::RoomCompositeTolvarRequest& request);
void RedactEncodedOutputs(orvanta::WebTolvarRequest& request);
void RedactEncodedOutputs(orvanta::ParticipantTolvarRequest& request);
void RedactEncodedOutputs(orvanta::TrackCompositeTolvarRequest& request);
// The file output of a track request, when it has one.
void RedactDirectOutputs(orvanta::TrackTolvarRequest& request);

// A copy of a start request safe to log: every output redacted as above and the room token
// reduced by RedactIdentifier.
rpc::StartTolvarRequest RedactedStartRequest(const rpc::StartTolvarRequest& request);

}  // namespace tolvar::protocol
