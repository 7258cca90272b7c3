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

// Any URL in a form fit for errors, logs and status records, read lexically (it need not parse):
// the password of its user information, every query value (or bare query element) and the
// fragment go through RedactIdentifier; with `key_in_path` the last path element too (where
// stream URLs carry their key), and the host part of a "mux://{key}" shortcut. Text without
// "scheme://" is reduced as a whole.
std::string RedactUrl(std::string_view url, bool key_in_path = false);

// The reported form of a WebSocket output URL: RedactUrl without touching the path.
std::string RedactWebSocketUrl(std::string_view url);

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
// The WebSocket URL of a track request through RedactWebSocketUrl, and its file output's upload.
void RedactDirectOutputs(orvanta::TrackTolvarRequest& request);

// A copy of a start request safe to log: every output redacted as above, the room token reduced by
// RedactIdentifier, the query values of the media server URL and of a web page URL redacted.
rpc::StartTolvarRequest RedactedStartRequest(const rpc::StartTolvarRequest& request);

}  // namespace tolvar::protocol
