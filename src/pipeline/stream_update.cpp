// Live changes of a job's RTMP outputs: URLs added and removed by stream-update requests, and
// failed endpoints reset (on the stream bin's reset tasks) or dropped by the bus handler. Every
// change keeps the URL's result record, the job's output count and the stream bin in step. Lock
// order as elsewhere in the controller: infoMu_ (the record) before mu_ (the stream records);
// neither is held while the graph changes or an update is sent.
#include <fmt/format.h>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/controller.h"
#include "protocol/redact.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::pipeline {

namespace {

const char* streamStatusName(orvanta::StreamInfo::Status s) {
  return orvanta::StreamInfo::Status_Name(s).c_str();
}

}  // namespace

std::shared_ptr<builder::StreamBin> Controller::getStreamBin() const {
  std::scoped_lock lock(pipelineMu_);
  return streamBin_;
}

Status Controller::UpdateStream(const Context& ctx, const orvanta::UpdateStreamRequest& req) {
  tracing::Span span("Pipeline.UpdateStream");
  auto sc = conf_->GetStreamConfig();
  if (!sc) return ErrNonStreamingPipeline;
  const int64_t now = info::NowNanos();
  auto sb = getStreamBin();

  ErrArray errs;
  bool changed = false;
  for (const auto& raw : req.add_output_urls()) {
    auto vu = config::ValidateUrl(raw, types::kOutputTypeRTMP);
    if (!vu.ok()) {
      errs.AppendErr(vu.error());
      continue;
    }
    if (!sb) {
      errs.AppendErr(ErrGstPipelineError("stream output is not running"));
      continue;
    }
    {
      std::scoped_lock lock(*infoMu_, mu_);
      if (sc->StreamInfo.count(vu->url)) {
        errs.AppendErr(Error(fmt::format("stream {} already exists", vu->redacted), code::kAlreadyExists));
        continue;
      }
    }
    if (auto st = sb->AddStream(vu->url); !st.ok()) {
      errs.AppendErr(st.error());
      continue;
    }
    {
      std::scoped_lock lock(*infoMu_, mu_);
      conf_->OutputCount++;
      auto* rec = info_->add_stream_results();
      rec->set_url(vu->redacted);
      rec->set_started_at(now);
      rec->set_status(orvanta::StreamInfo::ACTIVE);
      sc->StreamInfo[vu->url] = rec;
      sc->Urls.push_back(vu->url);
    }
    changed = true;
  }
  for (const auto& raw : req.remove_output_urls()) {
    auto vu = config::ValidateUrl(raw, types::kOutputTypeRTMP);
    if (!vu.ok()) {
      errs.AppendErr(vu.error());
      continue;
    }
    if (auto st = removeSink(ctx, vu->url, nullptr); !st.ok()) {
      errs.AppendErr(st.error());
      continue;
    }
    changed = true;
  }
  if (changed) {
    {
      std::scoped_lock lock(*infoMu_);
      info_->set_updated_at(info::NowNanos());
    }
    sendUpdate();
  }
  return errs.ToStatus();
}

Status Controller::removeSink(const Context& ctx, const std::string& url, const Error* cause) {
  const int64_t now = info::NowNanos();
  auto sc = conf_->GetStreamConfig();
  std::string redacted;
  orvanta::StreamInfo::Status status;
  int64_t duration = 0;
  std::string errorText;
  int remaining = 0;
  {
    std::scoped_lock lock(*infoMu_, mu_);
    auto it = sc ? sc->StreamInfo.find(url) : decltype(sc->StreamInfo)::iterator{};
    if (!sc || it == sc->StreamInfo.end()) return ErrStreamNotFound(protocol::RedactStreamUrl(url));
    orvanta::StreamInfo* rec = it->second;
    if (rec) {
      if (cause) {
        rec->set_status(orvanta::StreamInfo::FAILED);
        rec->set_error(cause->text());
      } else {
        rec->set_status(orvanta::StreamInfo::FINISHED);
      }
      rec->set_ended_at(now);
      if (rec->started_at() != 0) {
        rec->set_duration(now - rec->started_at());
      } else {
        rec->set_started_at(now);
      }
      redacted = rec->url();
      status = rec->status();
      duration = rec->duration();
      errorText = rec->error();
    } else {
      redacted = protocol::RedactStreamUrl(url);
      status = cause ? orvanta::StreamInfo::FAILED : orvanta::StreamInfo::FINISHED;
    }
    sc->StreamInfo.erase(it);
    std::erase(sc->Urls, url);
    remaining = --conf_->OutputCount;
  }
  logging::Infow("removing stream sink", "url", redacted, "status", streamStatusName(status), "duration", duration,
                 "error", errorText);

  if (remaining > 0) {
    if (cause) {
      {
        std::scoped_lock lock(*infoMu_);
        info_->set_updated_at(info::NowNanos());
      }
      sendUpdate();
    }
    auto sb = getStreamBin();
    if (!sb) return OK();
    return sb->RemoveStream(url);
  }
  if (cause) return *cause;  // the last output failed: the job fails with its error
  SendEOS(ctx);
  return OK();
}

Status Controller::handleStreamError(const std::string& name, const Error& streamErr, guint32 seqnum) {
  auto sb = getStreamBin();
  if (!sb) return streamErr;
  if (!eos_.IsSet()) {
    // Only decides; the reset itself runs on a task of the stream bin.
    auto [reset, err] = sb->MaybeResetStream(name, streamErr, seqnum);
    // An unknown stream is looked up (and logged) below.
    if (!err.ok() && err.error().code() != code::kNotFound) logging::Warnw("failed to reset stream", err.error());
    if (reset) return OK();
  }
  auto url = sb->GetStreamUrl(name);
  if (!url.ok()) {
    // Every RTMP sink belongs to the stream bin, so an unknown one was removed a moment ago (on
    // request, or dropped after an earlier error) and reports its last connection's failure late:
    // nothing is left to reset or remove, and the job goes on.
    logging::Warnw("rtmp output not found", url.error(), "url", name);
    return OK();
  }
  return removeSink(Context::Background(), *url, &streamErr);
}

void Controller::onStreamResetFailed(const std::string& name, const Error& cause) {
  auto sb = getStreamBin();
  if (!sb) return;
  auto url = sb->GetStreamUrl(name);
  if (!url.ok()) return;  // removed meanwhile: its record is already final
  // Off the bus thread, so a failure that leaves no output goes to the error handler directly.
  if (auto st = removeSink(Context::Background(), *url, &cause); !st.ok()) OnError(st.error());
}

}  // namespace tolvar::pipeline
