// Flags to start requests. The four encoded job kinds share their output and option fields by name
// (file_outputs, segment_outputs, stream_outputs, image_outputs, preset), so outputs are filled
// through one template; the track kind has its own direct file or WebSocket output.
#include "request_flags.h"

#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/duration.h"

namespace tolvar::ctl {
namespace {

// Draws 12 characters from an alphabet without 0, 1, I, O and l, which are easy to misread, so an
// id is 15 characters long with its "TV_" prefix. Nothing checks it against existing ids;
// uniqueness rests on the random draw alone.
std::string newJobID() {
  static const char alphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::random_device rd;
  std::string id = "TV_";
  // sizeof counts the closing NUL of the literal, so the - 1 keeps that byte out of the ids.
  for (int i = 0; i < 12; ++i) id += alphabet[rd() % (sizeof alphabet - 1)];
  return id;
}

Error invalid(std::string text) { return Error(std::move(text), code::kInvalidArgument); }

// Recursive bridge that lets a YAML block go through protobuf's JSON parser, so uploadOf needs no
// code per storage type. A null or undefined node falls through to JSON null.
nlohmann::json yamlToJSON(const YAML::Node& n) {
  if (n.IsMap()) {
    auto out = nlohmann::json::object();
    for (const auto& kv : n) out[kv.first.as<std::string>()] = yamlToJSON(kv.second);
    return out;
  }
  if (n.IsSequence()) {
    auto out = nlohmann::json::array();
    for (const auto& v : n) out.push_back(yamlToJSON(v));
    return out;
  }
  if (n.IsScalar()) {
    const auto& s = n.Scalar();
    // Only the exact spellings true and false become booleans; True or yes stays a string.
    // Protobuf accepts a quoted number for a numeric field but no quoted boolean, hence the
    // special case for these two.
    if (s == "true") return true;
    if (s == "false") return false;
    return s;  // the JSON mapping of numbers also takes strings
  }
  return nullptr;
}

// The upload destination as the "output" part of a file output: {"s3": {...}} and the like. Empty
// when no destination is given (local disk).
Result<orvanta::EncodedFileOutput> uploadOf(const StartFlags& f) {
  orvanta::EncodedFileOutput holder;
  // The holder serves only as a carrier for its "output" oneof, which applyUpload later copies
  // into the real outputs. The S3 flags are looked at first, so naming a storage block as well is
  // refused rather than silently ignored.
  if (!f.s3_bucket.empty()) {
    if (!f.storage.empty()) return invalid("--s3-bucket and --storage cannot be combined");
    auto* s3 = holder.mutable_s3();
    s3->set_bucket(f.s3_bucket);
    s3->set_region(f.s3_region);
    s3->set_endpoint(f.s3_endpoint);
    s3->set_access_key(f.s3_access_key);
    s3->set_secret(f.s3_secret);
    s3->set_force_path_style(f.s3_path_style);
    return holder;
  }
  if (f.storage.empty()) return holder;
  if (f.storage_file.empty()) return invalid("--storage needs --storage-file");
  YAML::Node block;
  try {
    YAML::Node doc = YAML::LoadFile(f.storage_file);
    // A missing key does not throw here but gives an undefined node, which the check after the try
    // block turns into an error naming the storage.
    block = doc["storage"][f.storage];
  } catch (const YAML::Exception& e) {
    return invalid(f.storage_file + ": " + e.what());
  }
  if (!block || !block.IsMap()) return invalid("no storage named \"" + f.storage + "\" in " + f.storage_file);
  // The block's keys must be fields of EncodedFileOutput: s3 with bucket b inside becomes
  // {"s3":{"bucket":"b"}} and selects the s3 member. An unknown key fails the parse, so a misspelt
  // option is reported.
  auto st = google::protobuf::util::JsonStringToMessage(yamlToJSON(block).dump(), &holder);
  if (!st.ok()) return invalid("storage \"" + f.storage + "\": " + std::string(st.message()));
  return holder;
}

// Copies the destination held in `holder` into the same-named member of an output message.
void applyUpload(const orvanta::EncodedFileOutput& holder, google::protobuf::Message* out) {
  // Works by reflection because the outputs are different message types that only share member
  // names. Fields of the holder outside this oneof are not carried over.
  const auto* oneof = holder.GetDescriptor()->FindOneofByName("output");
  const auto* set = holder.GetReflection()->GetOneofFieldDescriptor(holder, oneof);
  // No destination was given, so the output stays as it is and means local disk.
  if (set == nullptr) return;
  const auto* target = out->GetDescriptor()->FindFieldByName(set->name());
  if (target == nullptr) return;
  // CopyFrom needs both members to have the same message type, not just the same name; protobuf
  // aborts on a mismatch.
  out->GetReflection()->MutableMessage(out, target)->CopyFrom(holder.GetReflection()->GetMessage(holder, set));
}

// Takes a bare count or a duration with a unit: "10" is converted directly, "10s" goes through
// ParseDuration, and both give 10. Empty text gives 0, which stands for a flag that was not set.
Result<uint32_t> seconds(const std::string& text, const char* flag) {
  if (text.empty()) return 0u;
  if (text.find_first_not_of("0123456789") == std::string::npos) return uint32_t(std::stoul(text));
  auto d = config::ParseDuration(text);
  if (!d.ok() || *d < std::chrono::seconds(1)) return invalid(std::string(flag) + ": not a duration of whole seconds: " + text);
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

// Outputs shared by the encoded kinds (web, room composite, participant, track composite).
template <typename R>
Status fillEncoded(const StartFlags& f, const orvanta::EncodedFileOutput& upload, R* r) {
  // Each output below has its own if, so one request can carry several kinds at once. An error may
  // leave r partly filled, which is harmless because BuildRequest then returns the error instead
  // of the request.
  if (!f.preset.empty()) {
    orvanta::EncodingOptionsPreset p;
    if (!orvanta::EncodingOptionsPreset_Parse(f.preset, &p)) return invalid("unknown preset: " + f.preset);
    r->set_preset(p);
  }
  if (!f.websocket.empty()) return invalid("--websocket is an output of --track jobs only");
  if (!f.file.empty()) {
    auto* out = r->add_file_outputs();
    out->set_filepath(f.file);
    applyUpload(upload, out);
  }
  if (!f.segments.empty()) {
    auto* out = r->add_segment_outputs();
    out->set_filename_prefix(f.segments);
    out->set_playlist_name(f.playlist.empty() ? "index.m3u8" : f.playlist);
    out->set_live_playlist_name(f.live_playlist);
    // Zero or less leaves the field unset; without this test the cast would turn -1 into
    // 4294967295.
    if (f.segment_duration > 0) out->set_segment_duration(uint32_t(f.segment_duration));
    applyUpload(upload, out);
  } else if (!f.live_playlist.empty() || !f.playlist.empty()) {
    return invalid("--playlist and --live-playlist need --segments");
  }
  if (!f.streams.empty()) {
    // All stream URLs share one output entry, and no upload applies since nothing is stored.
    auto* out = r->add_stream_outputs();
    out->set_protocol(orvanta::RTMP);
    for (const auto& u : f.streams) out->add_urls(u);
  }
  if (!f.images.empty()) {
    auto* out = r->add_image_outputs();
    out->set_filename_prefix(f.images);
    TOLVAR_ASSIGN_OR_RETURN(auto every, seconds(f.interval, "--interval"));
    out->set_capture_interval(every);
    applyUpload(upload, out);
  } else if (!f.interval.empty()) {
    return invalid("--interval needs --images");
  }
  if (f.file.empty() && f.segments.empty() && f.streams.empty() && f.images.empty())
    return invalid("no output: give --file, --segments, --stream or --images");
  return OK();
}

}  // namespace

Result<rpc::StartTolvarRequest> BuildRequest(const StartFlags& f) {
  rpc::StartTolvarRequest req;
  // Each non-empty test counts as 0 or 1, so --web with --track gives 2 and is refused. Past these
  // two checks exactly one kind is set, which is why the last else below can only be --track.
  const int kinds = !f.web.empty() + !f.room_composite.empty() + !f.participant.empty() +
                    !f.track_composite.empty() + !f.track.empty() + !f.request_file.empty();
  if (kinds == 0)
    return invalid("start needs one of --web, --room-composite, --participant, --track-composite, --track or --request");
  if (kinds > 1) return invalid("start takes one job kind only");

  // The file is the whole request: this branch returns early and merges no flag except --id. That
  // flag wins over an id in the file, and a new id is made only when neither gives one.
  if (!f.request_file.empty()) {
    std::ifstream in(f.request_file);
    if (!in) return invalid("open " + f.request_file + ": cannot read");
    std::stringstream text;
    text << in.rdbuf();
    auto st = google::protobuf::util::JsonStringToMessage(text.str(), &req);
    if (!st.ok()) return invalid(f.request_file + ": " + std::string(st.message()));
    if (!f.id.empty()) req.set_tolvar_id(f.id);
    if (req.tolvar_id().empty()) req.set_tolvar_id(newJobID());
    return req;
  }

  // Resolved once before the kind is chosen, so a bad storage block fails the command even when no
  // output would upload.
  TOLVAR_ASSIGN_OR_RETURN(auto upload, uploadOf(f));
  const bool roomOnly = !f.layout.empty() || !f.audio_track.empty() || !f.video_track.empty() || f.screen_share;
  if (!f.web.empty()) {
    if (roomOnly) return invalid("--layout, --audio, --video and --screen-share are not options of --web");
    auto* web = req.mutable_web();
    web->set_url(f.web);
    web->set_audio_only(f.audio_only);
    web->set_video_only(f.video_only);
    web->set_await_start_signal(f.await_start);
    TOLVAR_RETURN_IF_ERROR(fillEncoded(f, upload, web));
  } else if (!f.room_composite.empty()) {
    if (!f.audio_track.empty() || !f.video_track.empty() || f.screen_share)
      return invalid("--audio, --video and --screen-share are not options of --room-composite");
    auto* rc = req.mutable_room_composite();
    rc->set_room_name(f.room_composite);
    if (!f.layout.empty() && f.layout != "grid" && f.layout != "speaker" && f.layout != "single-speaker")
      return invalid("--layout is one of grid, speaker, single-speaker");
    rc->set_layout(f.layout);
    rc->set_audio_only(f.audio_only);
    rc->set_video_only(f.video_only);
    TOLVAR_RETURN_IF_ERROR(fillEncoded(f, upload, rc));
  } else if (!f.participant.empty()) {
    if (!f.layout.empty() || !f.audio_track.empty() || !f.video_track.empty())
      return invalid("--layout, --audio and --video are not options of --participant");
    auto* p = req.mutable_participant();
    // Needs both entries, room then identity; at() throws if the flag parser delivered fewer.
    p->set_room_name(f.participant.at(0));
    p->set_identity(f.participant.at(1));
    p->set_screen_share(f.screen_share);
    TOLVAR_RETURN_IF_ERROR(fillEncoded(f, upload, p));
  } else if (!f.track_composite.empty()) {
    if (!f.layout.empty() || f.screen_share) return invalid("--layout and --screen-share are not options of --track-composite");
    if (f.audio_track.empty() && f.video_track.empty()) return invalid("--track-composite needs --audio TRACK and/or --video TRACK");
    auto* tc = req.mutable_track_composite();
    tc->set_room_name(f.track_composite);
    tc->set_audio_track_id(f.audio_track);
    tc->set_video_track_id(f.video_track);
    TOLVAR_RETURN_IF_ERROR(fillEncoded(f, upload, tc));
  } else {
    // This kind bypasses fillEncoded, so the options and outputs handled there have to be refused
    // here.
    if (roomOnly || !f.preset.empty()) return invalid("--track copies the track as it is: no layout, track or preset options");
    if (!f.segments.empty() || !f.streams.empty() || !f.images.empty())
      return invalid("--track writes one --file or one --websocket");
    auto* t = req.mutable_track();
    t->set_room_name(f.track.at(0));
    t->set_track_id(f.track.at(1));
    // The two sides are equal when both flags are given (true == true) or neither is (false ==
    // false), so one comparison rejects both cases.
    if (!f.file.empty() == !f.websocket.empty()) return invalid("--track needs exactly one of --file or --websocket");
    if (!f.file.empty()) {
      auto* out = t->mutable_file();
      out->set_filepath(f.file);
      applyUpload(upload, out);
    } else {
      t->set_websocket_url(f.websocket);
    }
  }
  req.set_token(f.token);
  req.set_ws_url(f.ws_url);
  req.set_tolvar_id(f.id.empty() ? newJobID() : f.id);
  return req;
}

}  // namespace tolvar::ctl
