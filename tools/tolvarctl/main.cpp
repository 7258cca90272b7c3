// tolvarctl: operator command that speaks the bus as the media server would. "start" sends a start
// request (a JSON request file, or flags for any job kind and output), "stop" and "update-stream"
// address a running job, "list" asks every node for its jobs, and "watch" serves the media server's
// status service, printing a readable line per record as it arrives (JSON with --json). A start
// needs a watcher somewhere: the service registers each job with it before launching the handler.
// The watcher keeps each job's last record and answers "status ID" from it, whichever node runs it.
//
//   tolvarctl --redis 127.0.0.1:6379 watch &
//   tolvarctl start --web http://example.test/ --file /tmp/out.mp4 --id TV_demo
//   tolvarctl start --track-composite room --audio TR_a --segments hls/seg --live-playlist live.m3u8
//   tolvarctl status TV_demo
//   tolvarctl stop TV_demo
#include <CLI/CLI.hpp>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bus/channels.h"
#include "bus/ids.h"
#include "bus/message_bus.h"
#include "bus/redis_connect.h"
#include "bus/services.h"
#include "config/service_config.h"
#include "info/tolvar_info.h"
#include "internal/bus.pb.h"
#include "logging/logger.h"
#include "request_flags.h"

namespace {

using namespace tolvar;

// Turns one subcommand into one exchange over the message bus and an exit code. main blocks the
// stop signals, parses the flags, connects to Redis and runs the chosen branch: start, stop and
// update-stream make a single call, list collects replies for a fixed window, and watch acts as a
// server until it is told to end. Results go to standard output through printLine, failures to
// standard error through fail, whose 1 becomes the exit code. The bus is closed after the branch
// returns.
std::string toJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

// Keeps lines whole when bus handlers and the main thread print at once. Each line is flushed, so
// a reader on a pipe sees it as it arrives.
std::mutex printMu;
void printLine(const std::string& line) {
  std::scoped_lock lock(printMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns 1 so that callers can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "tolvarctl: %s\n", text.c_str());
  return 1;
}

// Decides when "watch --until-final" may end; a status that is not named here keeps the watch
// going.
bool isFinal(orvanta::TolvarStatus s) {
  return s == orvanta::TOLVAR_COMPLETE || s == orvanta::TOLVAR_FAILED || s == orvanta::TOLVAR_ABORTED ||
         s == orvanta::TOLVAR_LIMIT_REACHED;
}

// Only the address is set; the rest of the Redis configuration keeps its defaults. A failed client
// is passed on as the error.
Result<std::shared_ptr<bus::MessageBus>> connect(const std::string& address) {
  config::RedisConfig conf;
  conf.address = address;
  TOLVAR_ASSIGN_OR_RETURN(auto client, bus::NewRedisClient(conf));
  return bus::MessageBus::New(client);
}

// ListActiveTolvar is answered by every node: one request, every response within the window.
int list(std::shared_ptr<bus::MessageBus> mb, int windowMs) {
  // A fresh client id gives this call a reply channel of its own. The subscription is set up
  // before the request is published, because an answer sent before anyone listens would be lost.
  const std::string clientID = bus::NewClientID();
  auto responses = mb->Subscribe<::internal::Response>(bus::ResponseChannel(bus::kTolvarInternal, clientID), 100);
  responses->WaitReady(std::chrono::seconds(3));
  ::internal::Request req;
  req.set_request_id(bus::NewRequestID());
  req.set_client_id(clientID);
  req.set_sent_at(info::NowNanos());
  // Milliseconds to nanoseconds, widened before multiplying: a window of 3000 ms is 3,000,000,000
  // ns, more than a 32-bit int holds.
  req.set_expiry(info::NowNanos() + int64_t(windowMs) * 1000000);
  req.set_multi(true);
  rpc::ListActiveTolvarRequest body;
  body.SerializeToString(req.mutable_raw_request());
  if (auto st = mb->Publish(bus::RequestChannel(bus::kTolvarInternal, "ListActiveTolvar", {}), req); !st.ok())
    return fail(st.error().text());
  // The steady clock keeps the window's length right if the wall clock is changed. How many nodes
  // will answer is unknown, so the loop goes on until Next yields nothing.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
  int nodes = 0;
  while (auto res = responses->Next(until)) {
    if (res->request_id() != req.request_id()) continue;
    // Counted before the error check: a node that answers with an error is still a node, so "no
    // response" is reported only when nobody replied.
    ++nodes;
    if (!res->error().empty()) {
      printLine(res->server_id() + " error: " + res->error());
      continue;
    }
    rpc::ListActiveTolvarResponse ids;
    ids.ParseFromString(res->raw_response());
    std::string line = res->server_id() + ":";
    for (const auto& id : ids.tolvar_ids()) line += " " + id;
    printLine(line);
  }
  return nodes > 0 ? 0 : fail("no response from servers");
}

// Fractions are dropped: 1,999,999,999 ns counts as second 1. gmtime_r fills a local struct, which
// matters because lines may be formatted on several threads.
std::string utcTime(int64_t nanos) {
  time_t secs = time_t(nanos / 1000000000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

// Uses decimal units: 1,500,000 is divided twice and gives "1.5 MB", 999 stays "999 B". Division
// stops at TB, so larger values just show more digits. Whole bytes get no decimal place.
std::string humanBytes(int64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = double(bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// One readable line of a status record: time, id, status, elapsed, bytes so far, error.
std::string StatusLine(const orvanta::TolvarInfo& info) {
  // A record without an update time is stamped with the current time, which then also serves as
  // the end point for the elapsed time of a running job.
  const int64_t at = info.updated_at() > 0 ? info.updated_at() : info::NowNanos();
  std::string status = orvanta::TolvarStatus_Name(info.status());
  if (status.starts_with("TOLVAR_")) status = status.substr(7);
  std::string line = utcTime(at) + " " + info.tolvar_id() + " " + status;
  if (info.started_at() > 0) {
    const int64_t end = info.ended_at() > 0 ? info.ended_at() : at;
    char buf[32];
    // Elapsed time runs to the end of the job or, while it runs, to the record's time: started at
    // 10 s and updated at 12.5 s prints "2.5s". The clamp keeps a start later than that from
    // printing a negative time.
    std::snprintf(buf, sizeof buf, " %.1fs", double(std::max<int64_t>(0, end - info.started_at())) / 1e9);
    line += buf;
  }
  // Sums file and segment results only; a job with neither, or with nothing written yet, gets no
  // size in its line.
  int64_t bytes = 0;
  for (const auto& f : info.file_results()) bytes += f.size();
  for (const auto& s : info.segment_results()) bytes += s.size();
  if (bytes > 0) line += " " + humanBytes(bytes);
  if (!info.error().empty()) {
    line += " error";
    if (info.error_code() != 0) line += " " + std::to_string(info.error_code());
    line += ": " + info.error();
  }
  return line;
}

// The handlers capture this function's locals by reference, so the server has to be closed before
// it returns.
int watch(std::shared_ptr<bus::MessageBus> mb, const std::string& untilFinal, bool json) {
  Latch done;
  std::mutex lastMu;
  std::map<std::string, orvanta::TolvarInfo> last;  // each job's newest record, for "status"
  auto onInfo = [&](const char* what, const orvanta::TolvarInfo& info) {
    {
      // The lock covers only the map update, so printing to a slow terminal does not hold up
      // "status" queries.
      std::scoped_lock lock(lastMu);
      // The record that arrives last wins; timestamps are not compared.
      last[info.tolvar_id()] = info;
    }
    printLine(json ? std::string("{\"") + what + "\":" + toJSON(info) + "}" : StatusLine(info));
    // Raised after printing, so the final record is already out when the main loop sees the latch
    // and ends.
    if (!untilFinal.empty() && info.tolvar_id() == untilFinal && isFinal(info.status())) done.Raise();
  };
  bus::IOInfoHandlers h;
  h.create_tolvar = [&](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
    onInfo("CreateTolvar", info);
    return google::protobuf::Empty();
  };
  h.update_tolvar = [&](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
    onInfo("UpdateTolvar", info);
    return google::protobuf::Empty();
  };
  // Metrics are printed but not stored, so they do not change what "status" returns.
  h.update_metrics = [&](const bus::Context&, const rpc::UpdateMetricsRequest& m) -> Result<google::protobuf::Empty> {
    if (json) {
      printLine("{\"UpdateMetrics\":" + toJSON(m) + "}");
    } else {
      char buf[96];
      std::snprintf(buf, sizeof buf, " cpu avg %.2f max %.2f", m.avg_cpu_usage(), m.max_cpu_usage());
      printLine(utcTime(info::NowNanos()) + " " + m.info().tolvar_id() + " metrics" + buf);
    }
    return google::protobuf::Empty();
  };
  // Returns a copy made under the lock, as another handler may replace the record at any moment. A
  // job not heard of since this watch began is answered with "not found".
  h.get_tolvar = [&](const bus::Context&, const rpc::GetTolvarRequest& req) -> Result<orvanta::TolvarInfo> {
    std::scoped_lock lock(lastMu);
    auto it = last.find(req.tolvar_id());
    if (it == last.end()) return Error("tolvar not found: " + req.tolvar_id(), code::kNotFound);
    return it->second;
  };
  auto server = bus::NewIOInfoServer(std::move(h), mb);
  if (!server.ok()) return fail(server.error().text());
  // SIGINT and SIGTERM end the watch; they are taken synchronously on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Printed only once the server has been created, so a script can wait for this line before it
  // starts a job.
  if (json) printLine("{\"watching\":true}");
  else printLine("watching");
  for (;;) {
    // Waiting in slices of 200 ms lets the loop notice the latch as well as signals: after the
    // final record the command ends within about that time. A timeout returns -1, which matches
    // neither signal.
    timespec ts{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM || done.IsRaised()) break;
  }
  (*server)->Close(false);
  return 0;
}

// One job's newest record, from the status watcher (which hears from every node); when no watcher
// knows it, the node that lists it as running.
int status(std::shared_ptr<bus::MessageBus> mb, const std::string& id, bool json) {
  // Makes one query with a 3 second limit. Errors from the other side, such as "not found", and a
  // timeout both end in the same message and exit code 1.
  auto client = bus::IOInfoClient::New(mb);
  if (!client.ok()) return fail(client.error().text());
  rpc::GetTolvarRequest req;
  req.set_tolvar_id(id);
  auto info = (*client)->GetTolvar(bus::Context::WithTimeout(std::chrono::seconds(3)), req);
  if (info.ok()) {
    printLine(json ? toJSON(*info) : StatusLine(*info));
    return 0;
  }
  return fail("no status of " + id + ": " + info.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  // Signals for "watch" are taken with sigtimedwait; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before connect() and anything else that may start threads. A thread created
  // earlier would keep the signals unblocked and could be killed by them before sigtimedwait takes
  // them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  logging::Configure(logging::ConsoleBackend(logging::Level::kWarn));

  CLI::App app{"Operator command for tolvar services: start, stop and watch jobs over the bus", "tolvarctl"};
  std::string redis = "127.0.0.1:6379";
  std::string cluster;
  // A value on the command line wins over the environment variable, which in turn wins over the
  // default.
  app.add_option("--redis", redis, "Redis address host:port")->envname("TOLVARCTL_REDIS");
  app.add_option("--cluster", cluster, "cluster id of the services to ask")->envname("TOLVARCTL_CLUSTER");
  // Exactly one subcommand is required, and the if-chain at the end relies on it.
  app.require_subcommand(1);

  ctl::StartFlags sf;
  auto* start = app.add_subcommand("start", "send a start request and print the answer");
  start->add_option("--request", sf.request_file, "a whole StartTolvarRequest as JSON");
  start->add_option("--id", sf.id, "tolvar id (default: a new one)");
  auto* kinds = start->add_option_group("job kind", "exactly one");
  kinds->add_option("--web", sf.web, "record this web page")->type_name("URL");
  kinds->add_option("--room-composite", sf.room_composite, "record a room's layout page")->type_name("ROOM");
  // One option takes two values, the room first and then the identity.
  kinds->add_option("--participant", sf.participant, "record one participant")->expected(2)->type_name("ROOM IDENTITY");
  kinds->add_option("--track-composite", sf.track_composite, "mix one audio and/or one video track")->type_name("ROOM");
  kinds->add_option("--track", sf.track, "export one track as it is")->expected(2)->type_name("ROOM TRACK");
  start->add_option("--layout", sf.layout, "room composite layout: grid, speaker or single-speaker");
  start->add_option("--audio", sf.audio_track, "track composite: audio track id");
  start->add_option("--video", sf.video_track, "track composite: video track id");
  start->add_flag("--screen-share", sf.screen_share, "participant: record the screen share");
  start->add_flag("--audio-only", sf.audio_only, "web or room composite: audio only");
  start->add_flag("--video-only", sf.video_only, "web or room composite: video only");
  start->add_flag("--await-start-signal", sf.await_start, "web: wait for the page's start signal");
  start->add_option("--preset", sf.preset, "encoding preset, e.g. H264_1080P_30");
  start->add_option("--token", sf.token, "room access token (default: the service makes one)");
  start->add_option("--ws-url", sf.ws_url, "media server URL for room jobs (default: the service's)");
  start->add_option("--file", sf.file, "file output path");
  start->add_option("--segments", sf.segments, "HLS segments with this filename prefix")->type_name("PREFIX");
  start->add_option("--playlist", sf.playlist, "segments: playlist name (default index.m3u8)");
  start->add_option("--live-playlist", sf.live_playlist, "segments: also a live playlist with this name");
  start->add_option("--segment-duration", sf.segment_duration, "segments: seconds per segment");
  start->add_option("--stream", sf.streams, "RTMP(S) URL to stream to (repeatable)");
  start->add_option("--images", sf.images, "JPEG images with this filename prefix")->type_name("PREFIX");
  start->add_option("--interval", sf.interval, "images: capture interval, e.g. 10s");
  start->add_option("--websocket", sf.websocket, "track: send raw audio to this WebSocket URL");
  start->add_option("--s3-bucket", sf.s3_bucket, "upload outputs to this S3 bucket");
  start->add_option("--s3-region", sf.s3_region, "S3 region");
  start->add_option("--s3-endpoint", sf.s3_endpoint, "S3-compatible endpoint URL");
  // The key and secret can come from the environment, which keeps them out of the shell history
  // and the process list.
  start->add_option("--s3-access-key", sf.s3_access_key, "S3 access key")->envname("TOLVARCTL_S3_ACCESS_KEY");
  start->add_option("--s3-secret", sf.s3_secret, "S3 secret")->envname("TOLVARCTL_S3_SECRET");
  start->add_flag("--s3-path-style", sf.s3_path_style, "S3 path-style addressing");
  start->add_option("--storage", sf.storage, "upload to the storage of this name in --storage-file");
  start->add_option("--storage-file", sf.storage_file, "YAML file with named storage blocks")->envname("TOLVARCTL_STORAGE_FILE");
  start->add_option("--timeout", sf.timeout, "seconds to wait for the answer");

  // Several subcommands bind these same variables. That works because only one subcommand is
  // parsed per run, so the values always belong to that one.
  std::string jobID;
  int jobTimeout = 30;
  auto* stop = app.add_subcommand("stop", "stop a running job");
  stop->add_option("id", jobID, "tolvar id")->required();
  stop->add_option("--timeout", jobTimeout, "seconds to wait for the job's answer");

  std::vector<std::string> addURLs, removeURLs;
  auto* update = app.add_subcommand("update-stream", "add or remove stream URLs of a running job");
  update->add_option("id", jobID, "tolvar id")->required();
  update->add_option("--add", addURLs, "stream URL to add");
  update->add_option("--remove", removeURLs, "stream URL to remove");
  update->add_option("--timeout", jobTimeout, "seconds to wait for the job's answer");

  int windowMs = 1500;
  auto* listCmd = app.add_subcommand("list", "list the jobs of every node");
  listCmd->add_option("--window-ms", windowMs, "how long to collect answers");

  std::string untilFinal;
  bool json = false;
  auto* watchCmd = app.add_subcommand("watch", "serve job status updates and print each as it arrives");
  watchCmd->add_option("--until-final", untilFinal, "exit once this job reports a final status");
  watchCmd->add_flag("--json", json, "one JSON object per line");

  auto* statusCmd = app.add_subcommand("status", "show one job's newest record (from a running watch)");
  statusCmd->add_option("id", jobID, "tolvar id")->required();
  statusCmd->add_flag("--json", json, "as JSON");

  // On a parse error or --help this macro returns from main with CLI11's exit code, before any
  // connection is made.
  CLI11_PARSE(app, argc, argv);

  auto mb = connect(redis);
  if (!mb.ok()) return fail(mb.error().text());
  int rc = 0;
  if (start->parsed()) {
    // The flags are turned into a request before the client is created, so a mistake in them is
    // reported without sending anything.
    auto req = ctl::BuildRequest(sf);
    if (!req.ok()) return fail(req.error().text());
    auto client = bus::TolvarInternalClient::New(*mb);
    if (!client.ok()) return fail(client.error().text());
    // The deadline is set after the client exists, so the whole timeout is left for the call.
    auto ctx = bus::Context::WithTimeout(std::chrono::seconds(sf.timeout));
    auto info = (*client)->StartTolvar(ctx, cluster, *req);
    // The comma expression prints the record and then yields 0 as the exit code.
    rc = info.ok() ? (printLine(toJSON(*info)), 0) : fail(info.error().text());
  } else if (stop->parsed() || update->parsed()) {
    auto client = bus::TolvarHandlerClient::New(*mb);
    if (!client.ok()) return fail(client.error().text());
    auto ctx = bus::Context::WithTimeout(std::chrono::seconds(jobTimeout));
    // Only an initial value; both branches below overwrite it.
    Result<orvanta::TolvarInfo> info = Error("unreachable");
    if (stop->parsed()) {
      orvanta::StopTolvarRequest req;
      req.set_tolvar_id(jobID);
      // The job id is given twice: as the address of the handler that runs the job, and inside the
      // request. The update below does the same.
      info = (*client)->StopTolvar(ctx, jobID, req);
    } else {
      orvanta::UpdateStreamRequest req;
      req.set_tolvar_id(jobID);
      // The doubled "add" is protobuf's prefix for appending to a repeated field, here one called
      // add_output_urls.
      for (const auto& u : addURLs) req.add_add_output_urls(u);
      for (const auto& u : removeURLs) req.add_remove_output_urls(u);
      info = (*client)->UpdateStream(ctx, jobID, req);
    }
    rc = info.ok() ? (printLine(toJSON(*info)), 0) : fail(info.error().text());
  } else if (listCmd->parsed()) {
    rc = list(*mb, windowMs);
  } else if (watchCmd->parsed()) {
    rc = watch(*mb, untilFinal, json);
  } else if (statusCmd->parsed()) {
    rc = status(*mb, jobID, json);
  }
  (*mb)->Close();
  // Failures after the call has been made also arrive here through rc, so the bus is closed for
  // them too.
  return rc;
}
