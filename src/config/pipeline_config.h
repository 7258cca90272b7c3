// The complete description of one job, built from a start request: the media source, audio and
// video settings, outputs with their names and upload destinations, and the job's status record.
// The service builds it to validate a request (GetValidatedPipelineConfig); the handler builds it
// again from its YAML text (NewPipelineConfig); both run the same Update. The record is move-only:
// its output records point into its TolvarInfo, which copies would share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/naming.h"
#include "config/output_config.h"
#include "config/service_config.h"
#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"
#include "types/errors.h"
#include "types/types.h"

typedef struct _GstElement GstElement;

namespace tolvar::config {

// One subscribed track, filled by the room source, which keeps it and hands it to the bins.
struct TrackSource {
  std::string TrackID;
  std::string Kind;  // "audio" or "video"
  GstElement* AppSrc = nullptr;  // the app source that receives the track; owned by the room source
  types::MimeType MimeType;
  uint8_t PayloadType = 0;
  uint32_t ClockRate = 0;
};

struct WebSourceParams {
  bool AwaitStartSignal = false;  // recording starts when the page signals it
  std::string Display;            // the virtual display, set by the web source
  std::string Layout;
  std::string Token;  // room-join token
  std::string BaseUrl;
  std::string WebUrl;
};

struct SDKSourceParams {
  std::string TrackID;
  std::string AudioTrackID;
  std::string VideoTrackID;
  std::string Identity;
  std::string TrackSource;
  std::string TrackKind;
  types::MimeType AudioInCodec;
  types::MimeType VideoInCodec;
};

struct SourceConfig : WebSourceParams, SDKSourceParams {
  types::SourceType SourceType;  // "web" or "sdk"
};

struct AudioConfig {
  bool AudioEnabled = false;
  bool AudioTranscoding = false;
  types::MimeType AudioOutCodec;
  int32_t AudioBitrate = 128;      // kbit/s
  int32_t AudioFrequency = 44100;  // Hz
};

struct VideoConfig {
  bool VideoEnabled = false;
  bool VideoDecoding = false;
  bool VideoEncoding = false;
  types::MimeType VideoOutCodec;
  types::Profile VideoProfile = "main";
  int32_t Width = 1280;
  int32_t Height = 720;
  int32_t Depth = 24;
  int32_t Framerate = 30;
  int32_t VideoBitrate = 3000;   // kbit/s
  double KeyFrameInterval = 0;   // seconds; 0 = not set
};

// The output records of one request, in request order. Lists that were empty in the request are
// filled from its older single-output field.
struct EncodedOutputRequest {
  std::vector<const orvanta::EncodedFileOutput*> files;
  std::vector<const orvanta::StreamOutput*> streams;
  std::vector<const orvanta::SegmentedFileOutput*> segments;
  std::vector<const orvanta::ImageOutput*> images;
};

using OutputList = std::vector<std::shared_ptr<OutputConfig>>;

// Each part of the job's description is a member record of its own, so every reader names the part
// it uses (conf.video.Width, conf.source.Token, conf.base.ws_url).
struct PipelineConfig {
  BaseConfig base;  // the service-wide settings this job runs with
  std::string HandlerID;
  std::string TmpDir;
  types::RequestType RequestType;
  SourceConfig source;
  AudioConfig audio;
  VideoConfig video;
  std::map<types::TolvarType, OutputList, std::less<>> Outputs;
  int OutputCount = 0;  // a stream output counts once per URL
  bool FinalizationRequired = false;  // a file, segments or images output exists
  std::shared_ptr<orvanta::TolvarInfo> Info = std::make_shared<orvanta::TolvarInfo>();
  // Clock, staging directory and directory creation used for names; never part of the YAML.
  NamingEnv Naming;

  PipelineConfig() = default;
  PipelineConfig(PipelineConfig&&) = default;
  PipelineConfig& operator=(PipelineConfig&&) = default;
  PipelineConfig(const PipelineConfig&) = delete;
  PipelineConfig& operator=(const PipelineConfig&) = delete;

  // Fills the record from a start request; every validation failure is an invalid_argument error.
  Status Update(const ::rpc::StartTolvarRequest& request);

  // Completes output names once the room source knows its tracks. `identifier` is the participant
  // identity, room name or track id; `replacements` maps "{publisher_identity}", "{track_id}",
  // "{track_type}" and "{track_source}" to their values as far as known.
  Status UpdateInfoFromSDK(const std::string& identifier, const std::map<std::string, std::string>& replacements,
                           int32_t width, int32_t height);

  // Outputs of kinds "file", "segments", "stream" and "websocket", in that order (no images).
  OutputList GetEncodedOutputs() const;
  std::shared_ptr<FileConfig> GetFileConfig() const;
  std::shared_ptr<SegmentConfig> GetSegmentConfig() const;
  std::shared_ptr<StreamConfig> GetStreamConfig() const;
  std::shared_ptr<StreamConfig> GetWebsocketConfig() const;
  std::vector<std::shared_ptr<ImageConfig>> GetImageConfigs() const;

  // ---- steps of Update, exposed for the encoding and output rules ----
  void applyPreset(orvanta::EncodingOptionsPreset preset);
  Status applyAdvanced(const orvanta::EncodingOptions& options);
  // Codec validation, open file type choice and final codecs.
  Status validateAndUpdateOutputParams();
  Status updateEncodedOutputs(const EncodedOutputRequest& request);
  Status updateDirectOutput(const orvanta::TrackTolvarRequest& request);
  Status updateImageOutputs(const std::vector<const orvanta::ImageOutput*>& images);
  // Identifier (default name stem) and token map of this job, with one clock reading.
  FilenameInfo getFilenameInfo() const;

 private:
  Status validateAndUpdateOutputCodecs(types::CodecSet& audioCodecs, types::CodecSet& videoCodecs);
  Status updateOutputType(const types::CodecSet& audioCodecs, const types::CodecSet& videoCodecs);
  void updateOutputCodecs(const types::CodecSet& audioCodecs, const types::CodecSet& videoCodecs);
  Status checkEncoderLimits() const;
  bool reachableByBrowser(const std::string& url) const;
  Status updateConnectionInfo(const ::rpc::StartTolvarRequest& request, const std::string& room_name);
  void applyKeyFrameRules();

  std::shared_ptr<FileConfig> getFileConfig(const std::string& filepath, bool disable_manifest,
                                            config::UploadConfig upload, types::OutputType type);
  Result<std::shared_ptr<SegmentConfig>> getSegmentConfig(const orvanta::SegmentedFileOutput& segments);
  Result<std::shared_ptr<ImageConfig>> getImageConfig(const orvanta::ImageOutput& image);
  Result<std::shared_ptr<StreamConfig>> getStreamConfig(const types::OutputType& type,
                                                        const std::vector<std::string>& urls);
  // The output's destination; S3 header values with control characters are refused.
  template <typename Output>
  Result<config::UploadConfig> getUploadConfig(const Output& output) const;
};

// Handler side: parses the handler's YAML text, sets up logging with the job's fields, then Update.
Result<PipelineConfig> NewPipelineConfig(std::string_view yaml, const ::rpc::StartTolvarRequest& request,
                                         NamingEnv naming = {});

// Service side: a copy of the service's shared configuration, then Update.
Result<PipelineConfig> GetValidatedPipelineConfig(const ServiceConfig& conf, const ::rpc::StartTolvarRequest& request,
                                                  NamingEnv naming = {});

// Bounds that keep a request within what a job can serve (and what a log line can hold): longer
// URLs, more stream URLs or more image outputs are refused as invalid fields.
inline constexpr size_t kMaxUrlLength = 8192;
inline constexpr size_t kMaxStreamUrls = 64;
inline constexpr size_t kMaxImageOutputs = 16;

// The URL to use and the form to report, for a stream ("rtmp") or WebSocket ("audio/x-raw") output.
struct ValidatedUrl {
  std::string url;
  std::string redacted;
};
Result<ValidatedUrl> ValidateUrl(std::string_view url, std::string_view output_type);

// Copies the current results into the record's single legacy result (file, stream list or
// segments), when it has one. Call before sending a copy of the record.
void SyncLegacyResult(orvanta::TolvarInfo& info);

// A tolvar id names the job's staging directory, so it must be one safe path component.
bool IsSafePathComponent(std::string_view name);

inline constexpr size_t kMaxTolvarIDLength = 128;
// A job id as the service takes it: 1..128 characters of [A-Za-z0-9_.-], not "." or "..". It
// names directories, log lines and bus topics, so nothing else is let through.
bool IsValidTolvarID(std::string_view id);

// The S3 metadata (keys must be header names), tagging and content-disposition of a request go
// into request headers: control characters are refused (field errors "metadata", "tagging",
// "content_disposition").
Status CheckUploadHeaders(const config::UploadConfig& upload);

}  // namespace tolvar::config
