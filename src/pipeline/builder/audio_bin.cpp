#include "pipeline/builder/audio_bin.h"

#include <fmt/format.h>

#include "gstreamer/aac_encoder.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {
constexpr guint64 kAudioMixerLatency = 2 * GST_SECOND;
}  // namespace

Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf, source::TrackEvents* tracks,
                                                const std::shared_ptr<config::TrackSource>& track) {
  std::shared_ptr<AudioBin> a(new AudioBin(conf));
  TOLVAR_ASSIGN_OR_RETURN(a->bin_, pipeline->NewBin("audio"));
  if (conf.source.SourceType == types::kSourceTypeSDK) {
    TOLVAR_RETURN_IF_ERROR(a->buildSDKInput(track));
    if (tracks) {
      std::weak_ptr<AudioBin> weak = a;
      tracks->AddOnTrackAdded([weak](const std::shared_ptr<config::TrackSource>& t) {
        if (auto self = weak.lock()) self->onTrackAdded(t);
      });
      tracks->AddOnTrackRemoved([weak](const std::string& id) {
        if (auto self = weak.lock()) self->onTrackRemoved(id);
      });
      tracks->AddOnEnd([weak](int64_t pts) {
        if (auto self = weak.lock()) self->onEnd(pts);
      });
    }
  } else {
    TOLVAR_RETURN_IF_ERROR(a->buildWebInput());
  }

  if (CountEncodedOutputs(conf) > 1) {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr tee, gstreamer::MakeElement("tee", "audio_tee"));
    TOLVAR_RETURN_IF_ERROR(a->bin_->AddElement(tee.get()));
  } else {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("audio_queue", gstreamer::kLatency, true));
    TOLVAR_RETURN_IF_ERROR(a->bin_->AddElement(queue.get()));
  }
  TOLVAR_RETURN_IF_ERROR(pipeline->AddSourceBin(a->bin_));
  return a;
}

bool AudioBin::pastRunning() const {
  return static_cast<int>(bin_->States().Peek()) > static_cast<int>(gstreamer::State::kRunning);
}

Result<ElementPtr> AudioBin::newAudioCapsFilter() {
  const auto& codec = conf_.audio.AudioOutCodec;
  if (codec == types::kMimeTypeAAC)
    return MakeCapsFilter(
        fmt::format("audio/x-raw,format=S16LE,layout=interleaved,rate={},channels=2", conf_.audio.AudioFrequency));
  if (codec == types::kMimeTypeOpus || codec == types::kMimeTypeRawAudio)
    return MakeCapsFilter("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
  return ErrNotSupported(codec);
}

Status AudioBin::addAudioConverter(gstreamer::Bin& bin) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("audio_input_queue", gstreamer::kLatency, true));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("audioconvert"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr resample, gstreamer::MakeElement("audioresample"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  return bin.AddElements({queue.get(), convert.get(), resample.get(), caps.get()});
}

Status AudioBin::buildWebInput() {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("pulsesrc"));
  std::string device = fmt::format("{}.monitor", conf_.Info->tolvar_id());
  // The monitor's first samples come up to a second or more after capture starts. Its clock would
  // stand still until then (and with it the whole pipeline's running time), so the pipeline runs on
  // the system clock, the source stamps its samples against it, and the rate keeper fills the
  // lead-in (and any later gap) with silence from the segment start: the audio covers the whole
  // recorded interval and stays aligned with the video.
  g_object_set(src.get(), "device", device.c_str(), "provide-clock", FALSE, nullptr);
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(src.get()));
  TOLVAR_RETURN_IF_ERROR(addAudioConverter(*bin_));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, gstreamer::MakeElement("audiorate"));
  g_object_set(rate.get(), "skip-to-first", FALSE, nullptr);
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(rate.get()));
  if (conf_.audio.AudioTranscoding) return addEncoder();
  return OK();
}

Status AudioBin::buildSDKInput(const std::shared_ptr<config::TrackSource>& track) {
  if (track) TOLVAR_RETURN_IF_ERROR(addAudioAppSrcBin(track));
  TOLVAR_RETURN_IF_ERROR(addAudioTestSrcBin());
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr mixer, gstreamer::MakeElement("audiomixer"));
  g_object_set(mixer.get(), "latency", kAudioMixerLatency, nullptr);
  PadPtr mixed = PadPtr::Adopt(gst_element_get_static_pad(mixer.get(), "src"));
  CutAtEnd(mixed.get(), end_);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  TOLVAR_RETURN_IF_ERROR(bin_->AddElements({mixer.get(), caps.get()}));
  if (conf_.audio.AudioTranscoding) return addEncoder();
  return OK();
}

Status AudioBin::addAudioTestSrcBin() {
  TOLVAR_ASSIGN_OR_RETURN(auto test_bin, bin_->NewBin(kAudioTestSrcName));
  TOLVAR_RETURN_IF_ERROR(bin_->AddSourceBin(test_bin));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("audiotestsrc"));
  g_object_set(src.get(), "volume", 0.0, "do-timestamp", TRUE, "is-live", TRUE, nullptr);
  // Zeros written as such, rather than a sine wave computed sample by sample and scaled by 0.
  SetEnumProperty(src.get(), "wave", "silence");
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  return test_bin->AddElements({src.get(), caps.get()});
}

Status AudioBin::addAudioAppSrcBin(const std::shared_ptr<config::TrackSource>& track) {
  std::scoped_lock lock(mu_);
  std::string name = TrackBinName(track->TrackID, nextID_++);
  names_[track->TrackID] = name;

  TOLVAR_ASSIGN_OR_RETURN(auto app_bin, bin_->NewBin(name));
  app_bin->SetEOSFunc([] { return false; });
  GstElement* app_src = track->AppSrc;
  if (!app_src) return ErrGstPipelineError(fmt::format("could not create element: {}", "appsrc"));
  SetEnumProperty(app_src, "format", "time");
  g_object_set(app_src, "is-live", TRUE, nullptr);
  TOLVAR_RETURN_IF_ERROR(app_bin->AddElement(app_src));

  if (track->MimeType != types::kMimeTypeOpus) return ErrNotSupported(track->MimeType);
  GstCaps* caps = gst_caps_from_string(
      fmt::format("application/x-rtp,media=audio,payload={},encoding-name=OPUS,clock-rate={}", track->PayloadType,
                  track->ClockRate)
          .c_str());
  g_object_set(app_src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr depay, gstreamer::MakeElement("rtpopusdepay"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr dec, gstreamer::MakeElement("opusdec"));
  TOLVAR_RETURN_IF_ERROR(app_bin->AddElements({depay.get(), dec.get()}));
  TOLVAR_RETURN_IF_ERROR(addAudioConverter(*app_bin));
  return bin_->AddSourceBin(app_bin);
}

Status AudioBin::addEncoder() {
  const auto& codec = conf_.audio.AudioOutCodec;
  if (codec == types::kMimeTypeRawAudio) return OK();
  auto bitrate = static_cast<gint>(conf_.audio.AudioBitrate * 1000);
  if (codec == types::kMimeTypeOpus) {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr enc, gstreamer::MakeElement("opusenc"));
    g_object_set(enc.get(), "bitrate", bitrate, nullptr);
    return bin_->AddElement(enc.get());
  }
  if (codec == types::kMimeTypeAAC) {
    TOLVAR_RETURN_IF_ERROR(gstreamer::RegisterAACEncoder());
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("audioconvert"));
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr enc, gstreamer::MakeElement(gstreamer::kAACEncoderFactory));
    g_object_set(enc.get(), "bitrate", bitrate, nullptr);
    return bin_->AddElements({convert.get(), enc.get()});
  }
  return ErrNotSupported(codec);
}

void AudioBin::onTrackAdded(const std::shared_ptr<config::TrackSource>& track) {
  if (pastRunning() || track->Kind != "audio") return;
  if (Status st = addAudioAppSrcBin(track); !st.ok()) bin_->OnError(st.error());
}

void AudioBin::onTrackRemoved(const std::string& track_id) {
  if (pastRunning()) return;
  std::string name;
  {
    std::scoped_lock lock(mu_);
    auto it = names_.find(track_id);
    if (it == names_.end()) return;
    name = it->second;
    names_.erase(it);
  }
  auto [found, st] = bin_->RemoveSourceBin(name);
  if (!st.ok()) bin_->OnError(st.error());
}

}  // namespace tolvar::builder
