// Start requests from command-line flags: one job kind (web page, room composite, participant, track
// composite or track), any mix of outputs, an encoding preset and an upload destination applied to
// every output that uploads. Kept apart from main.cpp so the rules (which flags go together, what a
// flag becomes in the request) read in one place.
#pragma once

#include <string>
#include <vector>

#include "rpc/tolvar.pb.h"
#include "types/errors.h"

namespace tolvar::ctl {

struct StartFlags {
  std::string request_file;  // a whole StartTolvarRequest as JSON; no other job flag then
  std::string id;

  // Job kind: exactly one.
  std::string web;                                // URL
  std::string room_composite;                     // room name
  std::vector<std::string> participant;           // room, identity
  std::string track_composite;                    // room name
  std::vector<std::string> track;                 // room, track id
  std::string layout;                             // room composite: grid, speaker, single-speaker
  std::string audio_track, video_track;           // track composite
  bool audio_only = false, video_only = false;    // web, room composite
  bool await_start = false;                       // web
  bool screen_share = false;                      // participant
  std::string preset;                             // e.g. H264_1080P_30
  std::string token, ws_url;                      // room access, when the service should not mint one

  // Outputs.
  std::string file;
  std::string segments;        // filename prefix
  std::string playlist;        // playlist name (default "index.m3u8")
  std::string live_playlist;   // live playlist name
  int segment_duration = 0;    // seconds
  std::vector<std::string> streams;
  std::string images;          // filename prefix
  std::string interval;        // capture interval, "10s" or "10"
  std::string websocket;

  // Upload destination: S3 by flags, or a named block of a storage file.
  std::string s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret;
  bool s3_path_style = false;
  std::string storage, storage_file;

  int timeout = 30;  // seconds to wait for the answer
};

// The request the flags describe, with a fresh "TV_" id unless one is given.
Result<rpc::StartTolvarRequest> BuildRequest(const StartFlags& f);

}  // namespace tolvar::ctl
