// Presets, advanced encoding options and the codec rules of a job.
// Codec choice runs once every output is known: the codec sets shrink output by output (file,
// segments, stream, websocket; images never constrain them), an open file type takes the first
// candidate that fits what is left, and each final codec is the first output's default that fits.
#include "config/encoding.h"

#include <cmath>

#include "config/pipeline_config.h"
#include "types/tolvar_errors.h"

namespace tolvar::config {

const std::set<int32_t>& AACSampleRates() {
  static const std::set<int32_t> kRates = {7350,  8000,  11025, 12000, 16000, 22050, 24000,
                                           32000, 44100, 48000, 64000, 88200, 96000};
  return kRates;
}

std::optional<PresetSettings> PresetFor(orvanta::EncodingOptionsPreset preset) {
  switch (preset) {
    case orvanta::H264_720P_30: return PresetSettings{1280, 720, 30, 3000};
    case orvanta::H264_720P_60: return PresetSettings{1280, 720, 60, 4500};
    case orvanta::H264_1080P_30: return PresetSettings{1920, 1080, 30, 4500};
    case orvanta::H264_1080P_60: return PresetSettings{1920, 1080, 60, 6000};
    case orvanta::PORTRAIT_H264_720P_30: return PresetSettings{720, 1280, 30, 3000};
    case orvanta::PORTRAIT_H264_720P_60: return PresetSettings{720, 1280, 60, 4500};
    case orvanta::PORTRAIT_H264_1080P_30: return PresetSettings{1080, 1920, 30, 4500};
    case orvanta::PORTRAIT_H264_1080P_60: return PresetSettings{1080, 1920, 60, 6000};
    default: return std::nullopt;
  }
}

Status CheckSegmentDuration(int64_t seconds) {
  if (seconds < 0 || seconds > kMaxSegmentDuration) return ErrInvalidInput("segment_duration");
  return OK();
}

void PipelineConfig::applyPreset(orvanta::EncodingOptionsPreset preset) {
  const auto row = PresetFor(preset);
  if (!row) return;
  video.Width = row->Width;
  video.Height = row->Height;
  video.Framerate = row->Framerate;
  video.VideoBitrate = row->VideoBitrate;
}

namespace {

// A frame side the encoder takes: at least 16, even, and no larger than x264 accepts. Values of 0
// mean "keep the default"; negative values cannot work.
Status checkDimension(int32_t value, std::string_view field) {
  if (value < 0) return ErrInvalidInput(field);
  if (value > 0 && (value < kMinVideoDimension || value % 2 != 0 || value > kMaxVideoDimension)) {
    return ErrInvalidInput(field);
  }
  return OK();
}

}  // namespace

Status PipelineConfig::applyAdvanced(const orvanta::EncodingOptions& options) {
  switch (options.audio_codec()) {
    case orvanta::OPUS: audio.AudioOutCodec = types::kMimeTypeOpus; break;
    case orvanta::AAC: audio.AudioOutCodec = types::kMimeTypeAAC; break;
    default: break;
  }
  if (options.audio_bitrate() < 0 || options.audio_bitrate() > kMaxAudioBitrate) {
    return ErrInvalidInput("audio_bitrate");
  }
  if (options.audio_bitrate() != 0) audio.AudioBitrate = options.audio_bitrate();
  if (options.audio_frequency() < 0 ||
      (options.audio_frequency() != 0 &&
       (options.audio_frequency() < kMinAudioFrequency || options.audio_frequency() > kMaxAudioFrequency))) {
    return ErrInvalidInput("audio_frequency");
  }
  if (options.audio_frequency() != 0) audio.AudioFrequency = options.audio_frequency();

  // VP8 and unknown values are ignored: the only video encoder is H.264.
  switch (options.video_codec()) {
    case orvanta::H264_BASELINE:
      video.VideoOutCodec = types::kMimeTypeH264;
      video.VideoProfile = types::kProfileBaseline;
      break;
    case orvanta::H264_MAIN: video.VideoOutCodec = types::kMimeTypeH264; break;
    case orvanta::H264_HIGH:
      video.VideoOutCodec = types::kMimeTypeH264;
      video.VideoProfile = types::kProfileHigh;
      break;
    default: break;
  }

  TOLVAR_RETURN_IF_ERROR(checkDimension(options.width(), "width"));
  if (options.width() > 0) video.Width = options.width();
  TOLVAR_RETURN_IF_ERROR(checkDimension(options.height(), "height"));
  if (options.height() > 0) video.Height = options.height();
  if (static_cast<int64_t>(video.Width) * video.Height > kMaxVideoPixels)
    return ErrInvalidInput(options.height() > 0 ? "height" : "width");

  switch (options.depth()) {
    case 0: break;
    case 8:
    case 16:
    case 24: video.Depth = options.depth(); break;
    default: return ErrInvalidInput("depth");
  }

  if (options.framerate() < 0 || options.framerate() > kMaxFramerate) return ErrInvalidInput("framerate");
  if (options.framerate() != 0) video.Framerate = options.framerate();
  if (options.video_bitrate() < 0 || (options.video_bitrate() > 0 && options.video_bitrate() < kMinVideoBitrate) ||
      options.video_bitrate() > kMaxVideoBitrate) {
    return ErrInvalidInput("video_bitrate");
  }
  if (options.video_bitrate() != 0) video.VideoBitrate = options.video_bitrate();

  // The encoder gets interval x frame rate as its key-frame distance, an unsigned 31-bit count.
  const double interval = options.key_frame_interval();
  if (interval != 0) {
    if (!std::isfinite(interval) || interval < 0 ||
        interval * static_cast<double>(video.Framerate) > static_cast<double>(kMaxKeyFrameDistance)) {
      return ErrInvalidInput("key_frame_interval");
    }
    video.KeyFrameInterval = interval;
  }
  return OK();
}

Status PipelineConfig::validateAndUpdateOutputParams() {
  types::CodecSet audioCodecs;
  types::CodecSet videoCodecs;
  TOLVAR_RETURN_IF_ERROR(validateAndUpdateOutputCodecs(audioCodecs, videoCodecs));
  TOLVAR_RETURN_IF_ERROR(updateOutputType(audioCodecs, videoCodecs));
  updateOutputCodecs(audioCodecs, videoCodecs);
  return checkEncoderLimits();
}

namespace {

const types::CodecSet& compatibleCodecs(std::string_view output_type) {
  static const types::CodecSet kNone;
  const auto& table = types::CodecCompatibility();
  auto it = table.find(output_type);
  return it == table.end() ? kNone : it->second;
}

// Narrows `codecs` by every output; an empty intersection names the chosen codec when there is one.
Status narrowCodecs(types::CodecSet& codecs, const types::MimeType& chosen, const OutputList& outputs) {
  for (const auto& output : outputs) {
    const types::OutputType type = output->GetOutputType();
    codecs = types::Intersect(codecs, compatibleCodecs(type));
    if (codecs.empty()) return chosen.empty() ? ErrNoCompatibleCodec : ErrIncompatible(type, chosen);
  }
  return OK();
}

}  // namespace

Status PipelineConfig::validateAndUpdateOutputCodecs(types::CodecSet& audioCodecs, types::CodecSet& videoCodecs) {
  const OutputList outputs = GetEncodedOutputs();
  if (audio.AudioEnabled) {
    audioCodecs = audio.AudioOutCodec.empty() ? types::AllOutputAudioCodecs() : types::CodecSet{audio.AudioOutCodec};
    TOLVAR_RETURN_IF_ERROR(narrowCodecs(audioCodecs, audio.AudioOutCodec, outputs));
  }
  if (video.VideoEnabled) {
    videoCodecs = video.VideoOutCodec.empty() ? types::AllOutputVideoCodecs() : types::CodecSet{video.VideoOutCodec};
    TOLVAR_RETURN_IF_ERROR(narrowCodecs(videoCodecs, video.VideoOutCodec, outputs));
  }
  return OK();
}

Status PipelineConfig::updateOutputType(const types::CodecSet& audioCodecs, const types::CodecSet& videoCodecs) {
  auto file = GetFileConfig();
  if (!file || !file->OutputType.empty()) return OK();

  const std::vector<types::OutputType>* candidates = nullptr;
  if (audio.AudioEnabled && video.VideoEnabled) {
    candidates = &types::AudioVideoFileOutputTypes();
  } else if (audio.AudioEnabled) {
    candidates = &types::AudioOnlyFileOutputTypes();
  } else {
    candidates = &types::VideoOnlyFileOutputTypes();
  }
  for (const auto& type : *candidates) {
    const bool fits = (!audio.AudioEnabled || types::IsOutputTypeCompatible(type, audioCodecs)) &&
                      (!video.VideoEnabled || types::IsOutputTypeCompatible(type, videoCodecs));
    if (fits) {
      file->OutputType = type;
      return updateFilepath(*file, Info->tolvar_id(), getFilenameInfo(), Naming);
    }
  }
  return ErrNoCompatibleFileOutputType;
}

namespace {

// The first output whose default codec is still allowed; else, with nothing chosen before, the
// first allowed codec (sets are ordered, so the choice is stable).
void chooseCodec(types::MimeType& codec, const types::CodecSet& allowed, const OutputList& outputs,
                 types::MimeType (*default_for)(std::string_view)) {
  for (const auto& output : outputs) {
    types::MimeType d = default_for(output->GetOutputType());
    if (!d.empty() && allowed.contains(d)) {
      codec = std::move(d);
      return;
    }
  }
  if (codec.empty() && !allowed.empty()) codec = *allowed.begin();
}

}  // namespace

void PipelineConfig::updateOutputCodecs(const types::CodecSet& audioCodecs, const types::CodecSet& videoCodecs) {
  const OutputList outputs = GetEncodedOutputs();
  if (audio.AudioEnabled) chooseCodec(audio.AudioOutCodec, audioCodecs, outputs, &types::DefaultAudioCodecFor);
  if (video.VideoEnabled) chooseCodec(video.VideoOutCodec, videoCodecs, outputs, &types::DefaultVideoCodecFor);
}

// Limits that depend on the final audio codec: opusenc takes 4..650 kbit/s (and always runs at
// 48 kHz), the AAC encoder only its fixed list of sample rates.
Status PipelineConfig::checkEncoderLimits() const {
  if (!audio.AudioEnabled) return OK();
  if (audio.AudioOutCodec == types::kMimeTypeOpus &&
      (audio.AudioBitrate < kMinOpusBitrate || audio.AudioBitrate > kMaxOpusBitrate)) {
    return ErrInvalidInput("audio_bitrate");
  }
  if (audio.AudioOutCodec == types::kMimeTypeAAC && !AACSampleRates().contains(audio.AudioFrequency)) {
    return ErrInvalidInput("audio_frequency");
  }
  return OK();
}

}  // namespace tolvar::config
