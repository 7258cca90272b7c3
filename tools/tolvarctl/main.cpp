// tolvarctl: operator command that speaks the bus as the media server would. "start" sends a start
// request (a JSON request file, or flags for a web page into one file), "stop" and "update-stream"
// address a running job, "list" asks every node for its jobs, and "watch" serves the media server's
// status service, printing each record as one JSON line as it arrives (a start needs a watcher
// somewhere: the service registers each job with it before launching the handler).
//
//   tolvarctl --redis 127.0.0.1:6379 watch &
//   tolvarctl start --web http://example.test/ --file /tmp/out.mp4 --id TV_demo
//   tolvarctl stop TV_demo
#include <CLI/CLI.hpp>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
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

namespace {

using namespace tolvar;

std::string toJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

std::mutex printMu;
void printLine(const std::string& line) {
  std::scoped_lock lock(printMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "tolvarctl: %s\n", text.c_str());
  return 1;
}

bool isFinal(orvanta::TolvarStatus s) {
  return s == orvanta::TOLVAR_COMPLETE || s == orvanta::TOLVAR_FAILED || s == orvanta::TOLVAR_ABORTED ||
         s == orvanta::TOLVAR_LIMIT_REACHED;
}

Result<std::shared_ptr<bus::MessageBus>> connect(const std::string& address) {
  config::RedisConfig conf;
  conf.address = address;
  TOLVAR_ASSIGN_OR_RETURN(auto client, bus::NewRedisClient(conf));
  return bus::MessageBus::New(client);
}

std::string newJobID() {
  static const char alphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::random_device rd;
  std::string id = "TV_";
  for (int i = 0; i < 12; ++i) id += alphabet[rd() % (sizeof alphabet - 1)];
  return id;
}

struct StartFlags {
  std::string request_file;
  std::string id;
  std::string web;
  std::string file;
  bool audio_only = false;
  bool await_start = false;
  int timeout = 30;
};

Result<rpc::StartTolvarRequest> buildRequest(const StartFlags& f) {
  rpc::StartTolvarRequest req;
  if (!f.request_file.empty()) {
    std::ifstream in(f.request_file);
    if (!in) return Errorf(code::kInvalidArgument, "open {}: cannot read", f.request_file);
    std::stringstream text;
    text << in.rdbuf();
    auto st = google::protobuf::util::JsonStringToMessage(text.str(), &req);
    if (!st.ok()) return Errorf(code::kInvalidArgument, "{}: {}", f.request_file, std::string(st.message()));
  } else if (!f.web.empty()) {
    auto* web = req.mutable_web();
    web->set_url(f.web);
    web->set_audio_only(f.audio_only);
    web->set_await_start_signal(f.await_start);
    if (!f.file.empty()) {
      auto* out = web->add_file_outputs();
      out->set_filepath(f.file);
    }
  } else {
    return Error("start needs --request FILE or --web URL", code::kInvalidArgument);
  }
  if (!f.id.empty()) req.set_tolvar_id(f.id);
  if (req.tolvar_id().empty()) req.set_tolvar_id(newJobID());
  return req;
}

// ListActiveTolvar is answered by every node: one request, every response within the window.
int list(std::shared_ptr<bus::MessageBus> mb, int windowMs) {
  const std::string clientID = bus::NewClientID();
  auto responses = mb->Subscribe<::internal::Response>(bus::ResponseChannel(bus::kTolvarInternal, clientID), 100);
  responses->WaitReady(std::chrono::seconds(3));
  ::internal::Request req;
  req.set_request_id(bus::NewRequestID());
  req.set_client_id(clientID);
  req.set_sent_at(info::NowNanos());
  req.set_expiry(info::NowNanos() + int64_t(windowMs) * 1000000);
  req.set_multi(true);
  rpc::ListActiveTolvarRequest body;
  body.SerializeToString(req.mutable_raw_request());
  if (auto st = mb->Publish(bus::RequestChannel(bus::kTolvarInternal, "ListActiveTolvar", {}), req); !st.ok())
    return fail(st.error().text());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
  int nodes = 0;
  while (auto res = responses->Next(until)) {
    if (res->request_id() != req.request_id()) continue;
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

int watch(std::shared_ptr<bus::MessageBus> mb, const std::string& untilFinal) {
  Latch done;
  auto onInfo = [&](const char* what, const orvanta::TolvarInfo& info) {
    printLine(std::string("{\"") + what + "\":" + toJSON(info) + "}");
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
  h.update_metrics = [&](const bus::Context&, const rpc::UpdateMetricsRequest& m) -> Result<google::protobuf::Empty> {
    printLine("{\"UpdateMetrics\":" + toJSON(m) + "}");
    return google::protobuf::Empty();
  };
  auto server = bus::NewIOInfoServer(std::move(h), mb);
  if (!server.ok()) return fail(server.error().text());
  // SIGINT and SIGTERM end the watch; they are taken synchronously on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  printLine("{\"watching\":true}");
  for (;;) {
    timespec ts{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM || done.IsRaised()) break;
  }
  (*server)->Close(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals for "watch" are taken with sigtimedwait; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  logging::Configure(logging::ConsoleBackend(logging::Level::kWarn));

  CLI::App app{"Operator command for tolvar services: start, stop and watch jobs over the bus", "tolvarctl"};
  std::string redis = "127.0.0.1:6379";
  std::string cluster;
  app.add_option("--redis", redis, "Redis address host:port")->envname("TOLVARCTL_REDIS");
  app.add_option("--cluster", cluster, "cluster id of the services to ask")->envname("TOLVARCTL_CLUSTER");
  app.require_subcommand(1);

  StartFlags sf;
  auto* start = app.add_subcommand("start", "send a start request and print the answer");
  start->add_option("--request", sf.request_file, "StartTolvarRequest as JSON");
  start->add_option("--id", sf.id, "tolvar id (default: a new one)");
  start->add_option("--web", sf.web, "record this web page");
  start->add_option("--file", sf.file, "file output path (with --web)");
  start->add_flag("--audio-only", sf.audio_only, "audio only (with --web)");
  start->add_flag("--await-start-signal", sf.await_start, "wait for the page's start signal (with --web)");
  start->add_option("--timeout", sf.timeout, "seconds to wait for the answer");

  std::string jobID;
  auto* stop = app.add_subcommand("stop", "stop a running job");
  stop->add_option("id", jobID, "tolvar id")->required();

  std::vector<std::string> addURLs, removeURLs;
  auto* update = app.add_subcommand("update-stream", "add or remove stream URLs of a running job");
  update->add_option("id", jobID, "tolvar id")->required();
  update->add_option("--add", addURLs, "stream URL to add");
  update->add_option("--remove", removeURLs, "stream URL to remove");

  int windowMs = 1500;
  auto* listCmd = app.add_subcommand("list", "list the jobs of every node");
  listCmd->add_option("--window-ms", windowMs, "how long to collect answers");

  std::string untilFinal;
  auto* watchCmd = app.add_subcommand("watch", "serve job status updates and print each as it arrives");
  watchCmd->add_option("--until-final", untilFinal, "exit once this job reports a final status");

  CLI11_PARSE(app, argc, argv);

  auto mb = connect(redis);
  if (!mb.ok()) return fail(mb.error().text());
  int rc = 0;
  if (start->parsed()) {
    auto req = buildRequest(sf);
    if (!req.ok()) return fail(req.error().text());
    auto client = bus::TolvarInternalClient::New(*mb);
    if (!client.ok()) return fail(client.error().text());
    auto ctx = bus::Context::WithTimeout(std::chrono::seconds(sf.timeout));
    auto info = (*client)->StartTolvar(ctx, cluster, *req);
    rc = info.ok() ? (printLine(toJSON(*info)), 0) : fail(info.error().text());
  } else if (stop->parsed() || update->parsed()) {
    auto client = bus::TolvarHandlerClient::New(*mb);
    if (!client.ok()) return fail(client.error().text());
    auto ctx = bus::Context::WithTimeout(std::chrono::seconds(10));
    Result<orvanta::TolvarInfo> info = Error("unreachable");
    if (stop->parsed()) {
      orvanta::StopTolvarRequest req;
      req.set_tolvar_id(jobID);
      info = (*client)->StopTolvar(ctx, jobID, req);
    } else {
      orvanta::UpdateStreamRequest req;
      req.set_tolvar_id(jobID);
      for (const auto& u : addURLs) req.add_add_output_urls(u);
      for (const auto& u : removeURLs) req.add_remove_output_urls(u);
      info = (*client)->UpdateStream(ctx, jobID, req);
    }
    rc = info.ok() ? (printLine(toJSON(*info)), 0) : fail(info.error().text());
  } else if (listCmd->parsed()) {
    rc = list(*mb, windowMs);
  } else if (watchCmd->parsed()) {
    rc = watch(*mb, untilFinal);
  }
  (*mb)->Close();
  return rc;
}
