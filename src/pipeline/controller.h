// The pipeline controller: owns one job inside the handler. It creates the source and the sinks,
// builds the media graph, runs it, turns stop requests, the page's end signal, session limits and
// errors into an orderly end, and keeps the job's status record. Status changes go to the parent
// through a callback (HandlerUpdate over IPC in the handler; anything in tests).
//
// Set-up is bounded and cancelable: raising the cancel latch of the context given to New (a stop
// request or SIGINT during set-up) ends set-up at once, and the job then ends ABORTED. New must run
// on a thread that lives as long as the job: the web source's helper programs die with the thread
// that started them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "orvanta/tolvar.pb.h"
#include "pipeline/builder/audio_bin.h"
#include "pipeline/builder/stream_bin.h"
#include "pipeline/builder/video_bin.h"
#include "pipeline/sink/sink.h"
#include "pipeline/source/source.h"
#include "pipeline/source/track_events.h"
#include "pipeline/source/web_source.h"
#include "types/context.h"
#include "types/latch.h"
#include "types/thread_annotations.h"

namespace tolvar::pipeline {

// Receives a copy of the job's record at every reported status change.
using HandlerUpdateFunc = std::function<void(const orvanta::TolvarInfo&)>;

inline constexpr std::chrono::seconds kEOSTimeout{30};
inline constexpr uint64_t kPipelineLatency = 3ull * GST_SECOND;

struct ControllerOptions {
  HandlerUpdateFunc handler_update;       // may be empty
  sink::SinkMonitor* monitor = nullptr;   // handler metrics; may be null
  sink::CreateSinksOptions sinks;
  source::WebSourceLimits web_limits;
  std::chrono::milliseconds eos_timeout = kEOSTimeout;
  // Uploader settings of the diagnostic upload (endpoint overrides).
  uploader::UploaderOptions debug_uploader = uploader::UploaderOptions::FromEnvironment();
  // RTMP(S) endpoints: certificate checks (strict by default) and the reconnection window.
  builder::StreamBinOptions stream;
};

class Controller {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Creates source and sinks and builds the pipeline. A canceled set-up still returns a controller,
  // whose Run reports the job ABORTED.
  static Result<std::shared_ptr<Controller>> New(const Context& ctx, std::shared_ptr<config::PipelineConfig> conf,
                                                 ControllerOptions options = {});

  Status BuildPipeline();
  // Runs the job to its end and returns the final record.
  orvanta::TolvarInfo Run(const Context& ctx);
  // Starts the orderly end of the job; only the first call acts.
  void SendEOS(const Context& ctx);
  // Fails the job and stops the pipeline (from a task of its own; never blocks the caller).
  void OnError(const Error& err);

  // Adds and removes RTMP URLs of the running job (stream_update.cpp): every failure of the
  // request comes back in one error; ErrNonStreamingPipeline without a stream output.
  Status UpdateStream(const Context& ctx, const orvanta::UpdateStreamRequest& req);

  // A copy of the current record.
  orvanta::TolvarInfo Info() const;
  std::string GetGstPipelineDebugDot() const;
  // The pipeline while the job runs; null once it ended.
  std::shared_ptr<gstreamer::Pipeline> GetPipeline() const {
    std::scoped_lock lock(pipelineMu_);
    return p_;
  }

  std::shared_ptr<config::FileConfig> GetFileConfig() const { return conf_->GetFileConfig(); }
  std::shared_ptr<config::SegmentConfig> GetSegmentConfig() const { return conf_->GetSegmentConfig(); }
  std::shared_ptr<config::StreamConfig> GetStreamConfig() const { return conf_->GetStreamConfig(); }
  std::shared_ptr<config::StreamConfig> GetWebsocketConfig() const { return conf_->GetWebsocketConfig(); }
  std::vector<std::shared_ptr<config::ImageConfig>> GetImageConfigs() const { return conf_->GetImageConfigs(); }
  config::OutputList GetEncodedOutputs() const { return conf_->GetEncodedOutputs(); }

 private:
  Controller(std::shared_ptr<config::PipelineConfig> conf, ControllerOptions options);

  void run(const Context& ctx);
  void close();
  // Lets go of the pipeline and the bins that live in it.
  void releasePipeline();
  // Ends the job in order (outputs finished and uploaded) and reports it failed with `err`.
  void endOnSourceFailure(const Context& ctx, const Error& err);
  void updateStartTime(int64_t t);
  void updateDuration(int64_t t);
  void sendUpdate();
  void stopPipelineAsync();
  void spawnTask(std::function<void()> f);
  bool isWebSource() const;

  // Session limits (session_limit.cpp).
  void startSessionLimitTimer(const Context& ctx);
  void stopSessionLimitTimer();
  void onSessionLimit();

  // Bus messages and framework logs (watch.cpp).
  bool messageWatch(GstMessage* msg);
  Status handleMessageError(GstMessage* msg);
  Status handleMessageWarning(GstMessage* msg);
  void handleMessageStateChanged(GstMessage* msg);
  Status handleMessageElement(GstMessage* msg);
  // Web jobs: the output bins finish their state changes by themselves, so the pipeline plays at
  // once and the audio branch joins when the audio server's first samples come; the job turns
  // ACTIVE when the capture source's first buffer comes (handleMediaFlowing).
  Status startOnFirstMedia(gstreamer::Pipeline& p, const std::vector<std::shared_ptr<gstreamer::Bin>>& outputs);
  void handleMediaFlowing(GstMessage* msg);

  // Live stream outputs (stream_update.cpp). `cause` null: removed on request.
  Status removeSink(const Context& ctx, const std::string& url, const Error* cause);
  // An error of the RTMP sink of stream `name`: reset, drop, or fail the job. `seqnum` is the
  // error message's sequence number (it tells stale errors of replaced connections apart).
  Status handleStreamError(const std::string& name, const Error& streamErr,
                           guint32 seqnum = GST_SEQNUM_INVALID);
  // Reset task of the stream bin: the endpoint could not be reset, or kept failing past its
  // window; it is dropped, and the job fails when it was the last output.
  void onStreamResetFailed(const std::string& name, const Error& cause);
  std::shared_ptr<builder::StreamBin> getStreamBin() const;

  // Diagnostics (debug.cpp).
  void uploadDebugFiles();

  std::shared_ptr<config::PipelineConfig> conf_;
  ControllerOptions options_;
  std::shared_ptr<orvanta::TolvarInfo> info_;
  std::shared_ptr<std::mutex> infoMu_;  // guards info_ (shared with the source)
  std::shared_ptr<gstreamer::Callbacks> callbacks_;
  // The room source's track events, to which the audio and video bins and the WebSocket sink subscribe.
  std::shared_ptr<source::TrackEvents> tracks_ = std::make_shared<source::TrackEvents>();
  std::shared_ptr<source::Source> src_;
  std::shared_ptr<gstreamer::Pipeline> p_;  // set once by BuildPipeline; released under pipelineMu_
  std::shared_ptr<builder::AudioBin> audioBin_;
  std::shared_ptr<builder::VideoBin> videoBin_;
  std::shared_ptr<builder::StreamBin> streamBin_ TOLVAR_GUARDED_BY(pipelineMu_);
  sink::SinkSet sinks_;
  std::mutex mu_;  // stream URL records
  mutable std::mutex pipelineMu_;  // p_ against its release at the end

  OnceFlag playing_;
  OnceFlag mediaFlowing_;
  OnceFlag eos_;
  OnceFlag closed_;
  OnceFlag debugUploaded_;
  Latch stopped_;   // the pipeline stopped
  Latch eosDone_;   // the end-of-stream message arrived (watchdog off)
  Latch limitOff_;  // the session limit timer is stopped
  Latch runDone_;   // Run returned
  // The source failed while recording (under infoMu_): the job ends in order but is reported failed.
  std::optional<Error> sourceFailure_;
  bool setupCanceled_ = false;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_ TOLVAR_GUARDED_BY(tasksMu_);
};

// The job's source by request kind: the web source for web and room composite jobs, the room
// source for participant, track composite and track jobs. `ctx.cancel`, when raised, ends set-up
// early with code "canceled". Unknown kinds: "request has missing or invalid field: request".
Result<std::shared_ptr<source::Source>> NewSource(const Context& ctx, config::PipelineConfig& conf,
                                                  const std::shared_ptr<gstreamer::Callbacks>& callbacks,
                                                  const std::shared_ptr<source::TrackEvents>& tracks,
                                                  const source::SourceEnv& env);

// Installs the framework log handler (debug-level lines, noise filtered). Once per process.
void InstallGstLogHandler();
// The line the framework log handler writes, or nothing for a filtered line.
std::optional<std::string> FormatGstLogLine(GstDebugLevel level, const char* function, const std::string& message);

}  // namespace tolvar::pipeline
