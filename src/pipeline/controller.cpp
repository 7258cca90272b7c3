// Building, running and ending one job's pipeline, and the job's status transitions:
// STARTING -> ACTIVE (pipeline playing; for web jobs, its first captured frame) -> ENDING
// (end-of-stream) -> COMPLETE (Close), with ABORTED, LIMIT_REACHED and FAILED branches. The record
// is written under infoMu_, which the web source shares for the details it records; every update
// sent is a copy taken under that lock.
#include "pipeline/controller.h"

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/builder/file_bin.h"
#include "pipeline/builder/image_bin.h"
#include "pipeline/builder/segment_bin.h"
#include "pipeline/builder/websocket_bin.h"
#include "pipeline/sink/file_sink.h"
#include "pipeline/sink/websocket_sink.h"
#include "pipeline/source/sdk/sdk_source.h"
#include "protocol/redact_dot.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::pipeline {

namespace {

// This text is also a marker: run() compares the record's error with it to tell a plain stop from
// an abort that has its own reason, so every place that aborts for a stop must use this constant.
constexpr char kStopBeforeStart[] = "Stop called before pipeline could start";
constexpr char kStartSignalNotReceived[] = "Start signal not received";

}  // namespace

Result<std::shared_ptr<source::Source>> NewSource(const Context& ctx, config::PipelineConfig& conf,
                                                  const std::shared_ptr<gstreamer::Callbacks>& callbacks,
                                                  const std::shared_ptr<source::TrackEvents>& tracks,
                                                  const source::SourceEnv& env) {
  const auto& kind = conf.RequestType;
  if (kind == types::kRequestTypeWeb || kind == types::kRequestTypeRoomComposite) {
    auto web = source::NewWebSource(ctx, conf, env);
    if (!web.ok()) return web.error();
    return std::shared_ptr<source::Source>(std::move(web).value());
  }
  if (kind == types::kRequestTypeTrack || kind == types::kRequestTypeParticipant ||
      kind == types::kRequestTypeTrackComposite) {
    auto room = source::sdk::NewSDKSource(ctx, conf, callbacks, tracks);
    if (!room.ok()) return room.error();
    return std::shared_ptr<source::Source>(std::move(room).value());
  }
  return ErrInvalidInput("request");
}

// info_ is read from conf_, not from the parameter, which has been moved from by then; this relies
// on conf_ being declared before info_.
Controller::Controller(std::shared_ptr<config::PipelineConfig> conf, ControllerOptions options)
    : conf_(std::move(conf)),
      options_(std::move(options)),
      info_(conf_->Info),
      infoMu_(std::make_shared<std::mutex>()),
      callbacks_(std::make_shared<gstreamer::Callbacks>()) {}

Controller::~Controller() {
  stopSessionLimitTimer();
  eosDone_.Raise();
  runDone_.Raise();
  // A finishing task may start another (the watchdog calls OnError): join until none is left.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::scoped_lock lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }
  if (auto p = GetPipeline()) p->Stop();
  // Before the members its bus handler uses (the latches, the source) go.
  releasePipeline();
  if (src_ && !closed_.IsSet()) src_->Close();
}

void Controller::releasePipeline() {
  // The stream bin joins its reset tasks, which call back into the controller, and the pipeline
  // waits for a bus message in hand, whose handling may ask for the pipeline: both go outside
  // pipelineMu_.
  std::shared_ptr<builder::StreamBin> streamBin;
  std::shared_ptr<gstreamer::Pipeline> p;
  {
    std::scoped_lock lock(pipelineMu_);
    audioBin_.reset();
    videoBin_.reset();
    streamBin = std::move(streamBin_);
    p = std::move(p_);
  }
  p.reset();
  streamBin.reset();
}

// Finished threads stay in tasks_ until the destructor joins them. That join is also what lets
// tasks capture a bare `this`.
void Controller::spawnTask(std::function<void()> f) {
  std::scoped_lock lock(tasksMu_);
  tasks_.emplace_back(std::move(f));
}

bool Controller::isWebSource() const { return conf_->source.SourceType == types::kSourceTypeWeb; }

Result<std::shared_ptr<Controller>> Controller::New(const Context& ctx,
                                                    std::shared_ptr<config::PipelineConfig> conf,
                                                    ControllerOptions options) {
  tracing::Span span("Pipeline.New");
  std::shared_ptr<Controller> c(new Controller(std::move(conf), std::move(options)));
  Controller* self = c.get();
  c->callbacks_->SetOnError([self](const Error& err) { self->OnError(err); });

  // GStreamer starts while the source sets up (the browser takes longest).
  std::thread gstInit([self] {
    tracing::Span init("gst.Init");
    gst_init(nullptr, nullptr);
    InstallGstLogHandler();
    self->callbacks_->GstReady.Raise();
  });
  auto join_init = [&] {
    if (gstInit.joinable()) gstInit.join();
  };

  source::SourceEnv env;
  env.info_mu = c->infoMu_;
  auto src = NewSource(ctx, *c->conf_, c->callbacks_, c->tracks_, env);
  if (!src.ok()) {
    join_init();
    if (src.error().code() == code::kCanceled) {
      logging::Infow("set-up canceled", "tolvarID", c->info_->tolvar_id());
      std::scoped_lock lock(*c->infoMu_);
      info::SetAborted(*c->info_, kStopBeforeStart);
      c->setupCanceled_ = true;
      return c;
    }
    span.SetError(src.error());
    return src.error();
  }
  c->src_ = std::move(src).value();

  if (!c->options_.sinks.websocket) {
    auto callbacks = c->callbacks_;
    auto tracks = c->tracks_;
    c->options_.sinks.websocket = [callbacks, tracks](config::StreamConfig& ws, const std::string& content_type)
        -> Result<std::shared_ptr<sink::Sink>> {
      TOLVAR_ASSIGN_OR_RETURN(auto s, sink::NewWebsocketSink(ws, content_type, callbacks.get(), tracks.get()));
      return std::shared_ptr<sink::Sink>(std::move(s));
    };
  }
  if (!c->options_.sinks.uploader.deadline)
    c->options_.sinks.uploader.deadline = std::make_shared<uploader::UploadDeadline>();
  auto sinks = sink::CreateSinks(c->conf_.get(), c->callbacks_.get(), c->options_.monitor, c->options_.sinks);
  if (!sinks.ok()) {
    join_init();
    c->src_->Close();
    c->closed_.Set();
    span.SetError(sinks.error());
    return sinks.error();
  }
  c->sinks_ = std::move(sinks).value();

  join_init();
  const auto build_start = std::chrono::steady_clock::now();
  auto built = c->BuildPipeline();
  logging::Debugw("pipeline built", "ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - build_start).count());
  if (auto st = built; !st.ok()) {
    c->src_->Close();
    c->closed_.Set();
    span.SetError(st.error());
    return st.error();
  }
  return c;
}

Status Controller::BuildPipeline() {
  auto made = gstreamer::NewPipeline("pipeline", kPipelineLatency, callbacks_);
  if (!made.ok()) return Error(made.error().text(), code::kInternal);
  auto p = std::move(made).value();
  p->SetWatch([this](GstMessage* msg) { return messageWatch(msg); });
  p->AddOnStop([this] {
    stopped_.Raise();
    return OK();
  });
  if (conf_->source.SourceType == types::kSourceTypeSDK) {
    auto once = std::make_shared<OnceFlag>();
    p->SetEOSFunc([this, once] {
      if (once->Set() && src_) src_->EndOfStream();
      return true;
    });
  }

  if (conf_->audio.AudioEnabled) {
    auto audio = builder::BuildAudioBin(p, *conf_, tracks_.get(), src_ ? src_->AudioTrack() : nullptr);
    if (!audio.ok()) return audio.error();
    audioBin_ = std::move(audio).value();
  }
  if (conf_->video.VideoEnabled) {
    auto video = builder::BuildVideoBin(p, *conf_, tracks_.get(), src_ ? src_->VideoTrack() : nullptr);
    if (!video.ok()) return video.error();
    videoBin_ = std::move(video).value();
  }

  std::vector<std::shared_ptr<gstreamer::Bin>> outputs;
  for (const auto& [kind, list] : conf_->Outputs) {
    if (list.empty()) continue;
    if (kind == types::kTolvarTypeFile) {
      auto bin = builder::BuildFileBin(p, *conf_);
      if (!bin.ok()) return bin.error();
      outputs.push_back(std::move(bin).value());
    } else if (kind == types::kTolvarTypeImages) {
      auto bins = builder::BuildImageBins(p, *conf_);
      if (!bins.ok()) return bins.error();
      for (auto& b : *bins) outputs.push_back(std::move(b));
    } else if (kind == types::kTolvarTypeSegments) {
      auto bin = builder::BuildSegmentBin(p, *conf_);
      if (!bin.ok()) return bin.error();
      outputs.push_back(std::move(bin).value());
    } else if (kind == types::kTolvarTypeStream) {
      auto sb = builder::BuildStreamBin(p, *conf_, options_.stream);
      if (!sb.ok()) return sb.error();
      (*sb)->SetOnResetFailed(
          [this](const std::string& name, const Error& cause) { onStreamResetFailed(name, cause); });
      outputs.push_back((*sb)->Bin());
      std::scoped_lock lock(pipelineMu_);
      streamBin_ = std::move(sb).value();
    } else if (kind == types::kTolvarTypeWebsocket) {
      std::shared_ptr<sink::WebsocketSink> ws;
      if (auto it = sinks_.find(kind); it != sinks_.end() && !it->second.empty())
        ws = std::dynamic_pointer_cast<sink::WebsocketSink>(it->second.front());
      if (!ws) return Error("websocket output has no websocket sink", code::kInternal);
      auto bin = builder::BuildWebsocketBin(p, ws->SinkCallbacks());
      if (!bin.ok()) return bin.error();
      outputs.push_back(std::move(bin).value());
    } else {
      return ErrNotSupported(kind + " output");
    }
  }
  for (const auto& bin : outputs) TOLVAR_RETURN_IF_ERROR(p->AddSinkBin(bin));
  TOLVAR_RETURN_IF_ERROR(p->Link());
  if (isWebSource()) TOLVAR_RETURN_IF_ERROR(startOnFirstMedia(*p, outputs));
  p_ = std::move(p);
  callbacks_->BuildReady.Raise();
  return OK();
}

orvanta::TolvarInfo Controller::Run(const Context& ctx) {
  tracing::Span span("Pipeline.Run");
  if (!setupCanceled_ && p_) run(ctx);
  close();
  runDone_.Raise();
  return Info();
}

void Controller::run(const Context& ctx) {
  {
    std::scoped_lock lock(*infoMu_);
    info_->set_started_at(info::NowNanos());
  }
  startSessionLimitTimer(ctx);

  // The page (or the room) may end the recording at any time, and the source may fail.
  auto end = src_->EndRecording();
  auto failed = src_->Failed();
  if (end || failed) {
    spawnTask([this, end, failed, ctx] {
      const Latch never;
      const int raised = WaitAny({end ? end.get() : &never, failed ? failed.get() : &never, &stopped_, &runDone_});
      if (raised == 0) {
        logging::Debugw("end recording signal received");
        SendEOS(ctx);
      } else if (raised == 1) {
        endOnSourceFailure(ctx, src_->Failure());
      }
    });
  }

  if (auto start = src_->StartRecording()) {
    logging::Debugw("waiting for start signal");
    for (;;) {
      if (start->WaitFor(std::chrono::milliseconds(50))) break;
      if (stopped_.IsRaised()) {
        std::scoped_lock lock(*infoMu_);
        // A stop while waiting means the page never signalled; a session limit keeps its reason.
        if (info_->status() == orvanta::TOLVAR_STARTING ||
            (info_->status() == orvanta::TOLVAR_ABORTED && info_->error() == kStopBeforeStart))
          info::SetAborted(*info_, kStartSignalNotReceived);
        return;
      }
    }
  }

  for (auto& [kind, list] : sinks_)
    for (auto& s : list)
      if (auto st = s->Start(); !st.ok()) {
        std::scoped_lock lock(*infoMu_);
        info::SetFailed(*info_, st.error());
        return;
      }

  if (auto st = p_->Run(); !st.ok()) {
    std::scoped_lock lock(*infoMu_);
    info::SetFailed(*info_, st.error());
    return;
  }

  logging::Debugw("closing sinks");
  // Only an end-of-stream that reached the muxer finishes a recording.
  if (auto file = sink::FileSinkOf(sinks_)) file->SetMuxerFinished(eosDone_.IsRaised());
  // The upload phase is bounded: storage that never answers cannot hold the job in ENDING.
  const auto bound = conf_->base.upload_timeout > std::chrono::nanoseconds::zero()
                         ? conf_->base.upload_timeout
                         : config::kDefaultUploadTimeout;
  options_.sinks.uploader.deadline->Arm(std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound));
  // Every sink closes whatever the others answered; a failure seen earlier stays first.
  if (auto st = sink::CloseSinks(sinks_); !st.ok()) {
    if (!playing_.IsSet()) {
      logging::Warnw("sink close failed before the pipeline played", st.error());
      return;
    }
    std::scoped_lock lock(*infoMu_);
    if (info_->status() == orvanta::TOLVAR_FAILED) info_->set_error(info_->error() + "\n" + st.error().text());
    else info::SetFailed(*info_, st.error());
  }
}

void Controller::SendEOS(const Context& /*ctx*/) {
  if (!eos_.Set()) return;
  tracing::Span span("Pipeline.SendEOS");
  logging::Debugw("sending EOS");
  stopSessionLimitTimer();
  orvanta::TolvarStatus status;
  {
    std::scoped_lock lock(*infoMu_);
    status = info_->status();
    if (status == orvanta::TOLVAR_ACTIVE) {
      info::UpdateStatus(*info_, orvanta::TOLVAR_ENDING);
      status = orvanta::TOLVAR_ENDING;
    } else if (status == orvanta::TOLVAR_STARTING) {
      info::SetAborted(*info_, kStopBeforeStart);
    }
  }
  switch (status) {
    case orvanta::TOLVAR_STARTING:
    case orvanta::TOLVAR_FAILED:
    case orvanta::TOLVAR_ABORTED:
      if (auto p = GetPipeline()) p->Stop();
      break;
    case orvanta::TOLVAR_ENDING:
    case orvanta::TOLVAR_LIMIT_REACHED:
      sendUpdate();
      spawnTask([this] {
        // The watchdog: a pipeline that has not ended within the limit is frozen.
        std::thread eos([this] {
          if (auto p = GetPipeline()) p->SendEOS();
        });
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + options_.eos_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
          if (eosDone_.WaitFor(std::chrono::milliseconds(100)) || stopped_.IsRaised()) {
            ended = true;
            break;
          }
        }
        if (!ended) OnError(ErrPipelineFrozen);
        eos.join();
      });
      break;
    default:
      break;
  }
  if (isWebSource() && src_) updateDuration(src_->GetEndedAt());
}

// A source that fails while recording (the browser died) leaves outputs that are fine up to that
// moment: they are finished and uploaded as at a normal end, and the job is reported failed with
// the source's reason. Before the pipeline plays there is nothing to keep: an ordinary error.
void Controller::endOnSourceFailure(const Context& ctx, const Error& err) {
  logging::Errorw("source failed, ending the recording", err);
  orvanta::TolvarStatus status;
  {
    std::scoped_lock lock(*infoMu_);
    status = info_->status();
    if (status == orvanta::TOLVAR_ACTIVE) sourceFailure_ = err;
  }
  if (status == orvanta::TOLVAR_ACTIVE) {
    SendEOS(ctx);
  } else if (status == orvanta::TOLVAR_STARTING) {
    OnError(err);
  }  // else already ending or ended: the outputs are being finished anyway
}

void Controller::OnError(const Error& err) {
  if (err.Is(ErrPipelineFrozen) && conf_->base.debug.enable_profiling) uploadDebugFiles();
  {
    std::scoped_lock lock(*infoMu_);
    if (info_->status() != orvanta::TOLVAR_FAILED) {
      if (eos_.IsSet() && !conf_->FinalizationRequired) {
        logging::Warnw("error after end of stream", err);
      } else {
        info::SetFailed(*info_, err);
      }
    }
  }
  stopPipelineAsync();
}

void Controller::stopPipelineAsync() {
  auto p = GetPipeline();
  if (!p) return;
  // The task holds its own reference, so the pipeline outlives the call even if close() releases
  // p_ meanwhile.
  spawnTask([p] { p->Stop(); });
}

void Controller::close() {
  if (!closed_.Set()) return;
  if (src_ && (!isWebSource() || !eos_.IsSet())) updateDuration(src_->GetEndedAt());
  // The capture elements must let go of the display and the audio server before the source ends
  // them (a display that vanishes under its client ends the whole process).
  if (p_) {
    p_->Stop();
    (void)p_->WaitFinished(2 * gstreamer::kStateChangeTimeout);
    // A capture element that was never started keeps its display connection until it is freed.
    releasePipeline();
  }
  if (src_) {
    logging::Debugw("closing source");
    src_->Close();
  }
  {
    std::scoped_lock lock(*infoMu_);
    if (info_->status() == orvanta::TOLVAR_FAILED) {
      std::scoped_lock streams(mu_);
      for (auto& s : *info_->mutable_stream_results()) s.set_status(orvanta::StreamInfo::FAILED);
    }
    switch (info_->status()) {
      case orvanta::TOLVAR_STARTING:
        info::SetAborted(*info_, kStopBeforeStart);
        break;
      case orvanta::TOLVAR_ACTIVE:
      case orvanta::TOLVAR_ENDING:
        if (sourceFailure_) {
          info::SetFailed(*info_, *sourceFailure_);
        } else {
          info::SetComplete(*info_);
        }
        break;
      default:
        break;
    }
  }
  for (auto& [kind, list] : sinks_)
    for (auto& s : list) s->Cleanup();
}

void Controller::updateStartTime(int64_t t) {
  bool activated = false;
  {
    std::scoped_lock lock(*infoMu_);
    if (auto f = conf_->GetFileConfig(); f && f->FileInfo) f->FileInfo->set_started_at(t);
    for (auto& img : conf_->GetImageConfigs())
      if (img->ImagesInfo) img->ImagesInfo->set_started_at(t);
    if (auto s = conf_->GetSegmentConfig(); s && s->SegmentsInfo) s->SegmentsInfo->set_started_at(t);
    {
      std::scoped_lock streams(mu_);
      for (auto* sc : {conf_->GetStreamConfig().get(), conf_->GetWebsocketConfig().get()}) {
        if (!sc) continue;
        for (auto& [url, rec] : sc->StreamInfo) {
          if (!rec) continue;
          rec->set_status(orvanta::StreamInfo::ACTIVE);
          rec->set_started_at(t);
        }
      }
    }
    // Only STARTING moves to ACTIVE, so a job that was stopped or failed in the meantime is not
    // revived. The update goes out after the lock is released, because it locks infoMu_ again.
    if (info_->status() == orvanta::TOLVAR_STARTING) {
      info::UpdateStatus(*info_, orvanta::TOLVAR_ACTIVE);
      activated = true;
    }
  }
  if (activated) sendUpdate();
}

void Controller::updateDuration(int64_t t) {
  std::scoped_lock lock(*infoMu_);
  if (auto f = conf_->GetFileConfig(); f && f->FileInfo) {
    auto* r = f->FileInfo;
    // An output that never started gets its end time as start, which makes its duration 0 instead
    // of the whole end timestamp. With t = 5000, a start of 0 gives 0 and a start of 2000 gives
    // 3000.
    if (r->started_at() == 0) r->set_started_at(t);
    r->set_ended_at(t);
    r->set_duration(r->ended_at() - r->started_at());
  }
  if (auto s = conf_->GetSegmentConfig(); s && s->SegmentsInfo) {
    auto* r = s->SegmentsInfo;
    if (r->started_at() == 0) r->set_started_at(t);
    r->set_ended_at(t);
    r->set_duration(r->ended_at() - r->started_at());
  }
  // Image records get start and end times but no duration.
  for (auto& img : conf_->GetImageConfigs()) {
    if (!img->ImagesInfo) continue;
    if (img->ImagesInfo->started_at() == 0) img->ImagesInfo->set_started_at(t);
    img->ImagesInfo->set_ended_at(t);
  }
  std::scoped_lock streams(mu_);
  for (auto* sc : {conf_->GetStreamConfig().get(), conf_->GetWebsocketConfig().get()}) {
    if (!sc) continue;
    for (auto& [url, rec] : sc->StreamInfo) {
      if (!rec) continue;
      rec->set_status(orvanta::StreamInfo::FINISHED);
      if (rec->started_at() == 0) rec->set_started_at(t);
      rec->set_ended_at(t);
      rec->set_duration(rec->ended_at() - rec->started_at());
    }
  }
}

// Takes infoMu_, so it must not be called with that lock held. The legacy fields are filled in the
// copy only, leaving the shared record unchanged.
orvanta::TolvarInfo Controller::Info() const {
  std::scoped_lock lock(*infoMu_);
  orvanta::TolvarInfo copy = *info_;
  config::SyncLegacyResult(copy);
  return copy;
}

// The handler runs on the calling thread with no lock held by this method, and it receives its own
// copy of the record.
void Controller::sendUpdate() {
  if (!options_.handler_update) return;
  options_.handler_update(Info());
}

std::string Controller::GetGstPipelineDebugDot() const {
  // The local reference keeps the pipeline alive while it is drawn, even if close() drops p_ at
  // that moment. Before the build and after the end the result is an empty string.
  std::shared_ptr<gstreamer::Pipeline> p = GetPipeline();
  if (!p) return "";
  // Element properties carry stream URLs with their keys and storage credentials: the drawing is
  // redacted before it can leave the process (IPC, diagnostic upload).
  return protocol::RedactPipelineDot(p->DebugBinToDotData(GST_DEBUG_GRAPH_SHOW_ALL));
}

}  // namespace tolvar::pipeline
