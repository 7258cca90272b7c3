// libavcodec's AAC encoder as a GStreamer audio encoder; see aac_encoder.h. libavcodec is opened
// with dlopen when the first encoder starts, so a process that never encodes AAC never maps it.
#include "gstreamer/aac_encoder.h"

#include <dlfcn.h>
#include <gst/audio/audio.h>
#include <gst/audio/gstaudioencoder.h>
#include <gst/pbutils/codec-utils.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

#include <fmt/format.h>

namespace tolvar::gstreamer {
namespace {

// Used both for the property's declared default and in instanceInit: GObject does not store the
// declared default in the field by itself.
constexpr gint kDefaultBitrate = 128000;

// The few entry points of libavcodec and libavutil the encoder uses.
struct LibAV {
  // These signatures must match the libav headers exactly, since dlsym returns an untyped address
  // and the cast in loadLibAV checks nothing.
  const AVCodec* (*find_encoder)(enum AVCodecID);
  AVCodecContext* (*alloc_context)(const AVCodec*);
  int (*open)(AVCodecContext*, const AVCodec*, AVDictionary**);
  void (*free_context)(AVCodecContext**);
  int (*send_frame)(AVCodecContext*, const AVFrame*);
  int (*receive_packet)(AVCodecContext*, AVPacket*);
  AVPacket* (*packet_alloc)();
  void (*packet_free)(AVPacket**);
  void (*packet_unref)(AVPacket*);
  uint8_t* (*packet_side_data)(const AVPacket*, enum AVPacketSideDataType, size_t*);
  const AVCodecDescriptor* (*descriptor)(enum AVCodecID);
  AVFrame* (*frame_alloc)();
  void (*frame_free)(AVFrame**);
  void (*frame_unref)(AVFrame*);
  int (*frame_get_buffer)(AVFrame*, int);
  void (*layout_default)(AVChannelLayout*, int);
  int (*layout_copy)(AVChannelLayout*, const AVChannelLayout*);
  int (*opt_set_int)(void*, const char*, int64_t, int);
  void (*log_set_level)(int);
  // Looked up once the functions are bound; it belongs to libavcodec and is not freed.
  const AVCodec* aac = nullptr;
};

// Two steps, so that the argument is expanded first: TOLVAR_STR(LIBAVCODEC_VERSION_MAJOR) gives
// the number and not the macro's name.
#define TOLVAR_STR2(x) #x
#define TOLVAR_STR(x) TOLVAR_STR2(x)
// Names the major version of the headers compiled against. The code reads and writes fields of
// AVCodecContext, AVFrame and AVPacket directly, and their layout holds only within one major
// version.
constexpr char kAVCodecLibrary[] = "libavcodec.so." TOLVAR_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr char kAVUtilLibrary[] = "libavutil.so." TOLVAR_STR(LIBAVUTIL_VERSION_MAJOR);

// Opened once and kept for the life of the process; `error` says what failed.
const LibAV* loadLibAV(std::string* error) {
  // The statics are written only inside call_once, which makes concurrent callers wait, so they
  // can be read afterwards without a lock. A failure is remembered too: later calls report it
  // again and do not retry.
  static std::once_flag once;
  static LibAV lib;
  static bool loaded = false;
  static std::string failure;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of encoding; RTLD_LOCAL
    // keeps the library's symbols out of the lookup of libraries loaded later.
    void* codec = dlopen(kAVCodecLibrary, RTLD_NOW | RTLD_LOCAL);
    // Tried only once libavcodec is open, so dlerror below speaks of the library the message
    // names.
    void* util = codec ? dlopen(kAVUtilLibrary, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!codec || !util) {
      const char* why = dlerror();
      failure = fmt::format("cannot open {}: {}", codec ? kAVUtilLibrary : kAVCodecLibrary, why ? why : "unknown");
      return;
    }
    bool ok = true;
    auto bind = [&](void* handle, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      // Keeps the first missing name for the message; the remaining lookups still run.
      if (!fn && ok) {
        ok = false;
        failure = fmt::format("{} lacks {}", handle == codec ? kAVCodecLibrary : kAVUtilLibrary, name);
      }
    };
    bind(codec, lib.find_encoder, "avcodec_find_encoder");
    bind(codec, lib.alloc_context, "avcodec_alloc_context3");
    bind(codec, lib.open, "avcodec_open2");
    bind(codec, lib.free_context, "avcodec_free_context");
    bind(codec, lib.send_frame, "avcodec_send_frame");
    bind(codec, lib.receive_packet, "avcodec_receive_packet");
    bind(codec, lib.packet_alloc, "av_packet_alloc");
    bind(codec, lib.packet_free, "av_packet_free");
    bind(codec, lib.packet_unref, "av_packet_unref");
    bind(codec, lib.packet_side_data, "av_packet_get_side_data");
    bind(codec, lib.descriptor, "avcodec_descriptor_get");
    bind(util, lib.frame_alloc, "av_frame_alloc");
    bind(util, lib.frame_free, "av_frame_free");
    bind(util, lib.frame_unref, "av_frame_unref");
    bind(util, lib.frame_get_buffer, "av_frame_get_buffer");
    bind(util, lib.layout_default, "av_channel_layout_default");
    bind(util, lib.layout_copy, "av_channel_layout_copy");
    bind(util, lib.opt_set_int, "av_opt_set_int");
    bind(util, lib.log_set_level, "av_log_set_level");
    // Must come before find_encoder is called, as that pointer may be the missing one.
    if (!ok) return;
    lib.aac = lib.find_encoder(AV_CODEC_ID_AAC);
    if (!lib.aac) {
      failure = fmt::format("{} has no AAC encoder", kAVCodecLibrary);
      return;
    }
    // The codec's statistics at close ("Qavg") and the like stay out of the process's output.
    lib.log_set_level(AV_LOG_ERROR);
    // Set last, so callers get the table complete or not at all.
    loaded = true;
  });
  if (!loaded && error) *error = failure;
  return loaded ? &lib : nullptr;
}

}  // namespace
}  // namespace tolvar::gstreamer

// The element, in GObject's terms.
struct TolvarAACEnc {
  // Has to be the first member: GObject and self() treat a pointer to the instance and one to its
  // parent as the same address.
  GstAudioEncoder parent;
  // Read when a codec is opened, so a change while encoding waits for the next opening.
  gint bitrate;
  // Borrowed from loadLibAV and null until encStart succeeds; null means there is nothing for
  // closeCodec to free.
  const tolvar::gstreamer::LibAV* av;
  // Owned, and created and freed together with frame and packet, which are reused for each call.
  // Null until a format is set.
  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* packet;
  // Format of the open codec, kept so that a fresh one can be opened without new caps.
  GstAudioInfo info;
  bool reopen;  // the codec was drained or flushed: the next input opens a fresh one
};

struct TolvarAACEncClass {
  GstAudioEncoderClass parent_class;
};

extern "C" GType tolvar_aac_enc_get_type(void);

namespace tolvar::gstreamer {
namespace {

// GObject reserves property id 0, so real ids start at 1.
enum { PROP_0, PROP_BITRATE };

// Set in classInit; encFinalize needs it to chain up.
GstAudioEncoderClass* parentClass = nullptr;

TolvarAACEnc* self(gpointer p) { return reinterpret_cast<TolvarAACEnc*>(p); }

// The planar conversion in encHandleFrame relies on the sample format and interleaving fixed here.
GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)[1,2], "
                    "rate=(int){96000,88200,64000,48000,44100,32000,24000,22050,16000,12000,11025,8000,7350}"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion=(int)4, stream-format=(string)raw, base-profile=(string)lc, "
                    "channels=(int)[1,2], rate=(int)[4000,96000]"));

// Can be called repeatedly: the free functions also null the pointers they are given. That lets
// openContext, encStop and encFinalize all call it.
void closeCodec(TolvarAACEnc* enc) {
  if (!enc->av) return;
  if (enc->ctx) enc->av->free_context(&enc->ctx);
  if (enc->frame) enc->av->frame_free(&enc->frame);
  if (enc->packet) enc->av->packet_free(&enc->packet);
}

// Opens the codec for `info`; false (with an element error) on failure.
bool openContext(TolvarAACEnc* enc, const GstAudioInfo* info) {
  // A drained codec context accepts no more input, so the old one is replaced and not reused.
  closeCodec(enc);
  enc->reopen = false;
  const auto* av = enc->av;
  enc->ctx = av->alloc_context(av->aac);
  enc->frame = av->frame_alloc();
  enc->packet = av->packet_alloc();
  if (!enc->ctx || !enc->frame || !enc->packet) {
    GST_ELEMENT_ERROR(enc, LIBRARY, INIT, ("out of memory for the AAC encoder"), (nullptr));
    return false;
  }
  AVCodecContext* ctx = enc->ctx;
  ctx->bit_rate = enc->bitrate;
  ctx->bit_rate_tolerance = enc->bitrate;
  ctx->sample_rate = GST_AUDIO_INFO_RATE(info);
  // Planar floats, the format libavcodec's own AAC encoder takes; this is why encHandleFrame
  // splits the channels.
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av->layout_default(&ctx->ch_layout, GST_AUDIO_INFO_CHANNELS(info));
  // One tick is one sample, so packet durations can be used as sample counts in drainPackets.
  ctx->time_base = AVRational{1, GST_AUDIO_INFO_RATE(info)};
  // Mid/side stereo on every frame rather than the codec's own choice per band, as GStreamer's
  // libav element has it (its boolean property stands for the option's "auto" default as true).
  av->opt_set_int(ctx->priv_data, "aac_ms", 1, 0);
  if (int err = av->open(ctx, av->aac, nullptr); err < 0) {
    GST_ELEMENT_ERROR(enc, LIBRARY, SETTINGS, ("could not open the AAC encoder"), ("avcodec_open2: %d", err));
    return false;
  }
  // Recorded only once the codec is open, so it describes a codec that works.
  enc->info = *info;
  return true;
}

// Opens the codec for `info` and announces its output: caps with the codec data, tags, frame size.
bool openCodec(TolvarAACEnc* enc, const GstAudioInfo* info) {
  // Opening and announcing are separate because reopening after a drain or flush keeps the format:
  // encHandleFrame then calls openContext alone and leaves the caps downstream as they are.
  if (!openContext(enc, info)) return false;
  const auto* av = enc->av;
  AVCodecContext* ctx = enc->ctx;
  GstCaps* caps = gst_caps_new_simple("audio/mpeg", "channels", G_TYPE_INT, GST_AUDIO_INFO_CHANNELS(info), "rate",
                                      G_TYPE_INT, GST_AUDIO_INFO_RATE(info), "mpegversion", G_TYPE_INT, 4,
                                      "base-profile", G_TYPE_STRING, "lc", nullptr);
  guint64 mask = 0;
  // The mask is added only for more than one channel; mono caps go without it.
  if (gst_audio_channel_positions_to_mask(info->position, GST_AUDIO_INFO_CHANNELS(info), FALSE, &mask) &&
      GST_AUDIO_INFO_CHANNELS(info) > 1)
    gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "raw", nullptr);
  // Raw AAC has no headers of its own, so a decoder needs this data from the caps. The codec fills
  // it in while opening, hence the order.
  if (ctx->extradata && ctx->extradata_size > 0) {
    gst_codec_utils_aac_caps_set_level_and_profile(caps, ctx->extradata, static_cast<guint>(ctx->extradata_size));
    GstBuffer* data = gst_buffer_new_memdup(ctx->extradata, static_cast<gsize>(ctx->extradata_size));
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, data, nullptr);
    // The caps hold their own reference.
    gst_buffer_unref(data);
  }
  // Fields downstream asks for on top (a muxer's "framed", say) come in with its allowed caps.
  if (GstCaps* allowed = gst_pad_get_allowed_caps(GST_AUDIO_ENCODER_SRC_PAD(enc))) {
    GstCaps* both = gst_caps_intersect(allowed, caps);
    gst_caps_unref(allowed);
    gst_caps_unref(caps);
    // Downstream accepts none of this, so set_format fails. With no peer linked there are no
    // allowed caps, and the caps are used as built.
    if (gst_caps_is_empty(both)) {
      gst_caps_unref(both);
      return false;
    }
    // Takes over `both` and settles any field that is still a range or list, as the output format
    // must be fixed.
    caps = gst_caps_fixate(both);
  }
  const gboolean set = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(enc), caps);
  gst_caps_unref(caps);
  if (!set) return false;

  GstTagList* tags = gst_tag_list_new_empty();
  // Read back from the context and not from the property, since the codec may lower the rate when
  // it opens.
  gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_NOMINAL_BITRATE, static_cast<guint>(ctx->bit_rate), nullptr);
  if (const AVCodecDescriptor* d = av->descriptor(AV_CODEC_ID_AAC); d && d->long_name)
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_AUDIO_CODEC, d->long_name, nullptr);
  gst_audio_encoder_merge_tags(GST_AUDIO_ENCODER(enc), tags, GST_TAG_MERGE_REPLACE);
  gst_tag_list_unref(tags);

  GstAudioEncoder* base = GST_AUDIO_ENCODER(enc);
  // Equal minimum and maximum make the base class deliver exactly one codec frame per call. For
  // AAC-LC that is 1024 samples, about 21.3 ms at 48000 Hz; only the rest left at a drain can be
  // shorter.
  if (ctx->frame_size > 1) {
    gst_audio_encoder_set_frame_samples_min(base, ctx->frame_size);
    gst_audio_encoder_set_frame_samples_max(base, ctx->frame_size);
    gst_audio_encoder_set_frame_max(base, 1);
  } else {
    // Zero lifts the limits, for a codec that takes any number of samples.
    gst_audio_encoder_set_frame_samples_min(base, 0);
    gst_audio_encoder_set_frame_samples_max(base, 0);
    gst_audio_encoder_set_frame_max(base, 0);
  }
  return true;
}

// Pushes every packet the codec has ready, each finishing the samples it holds.
GstFlowReturn drainPackets(TolvarAACEnc* enc) {
  // The codec holds samples back, so one input frame can yield no packet, and a drain can yield
  // several.
  const auto* av = enc->av;
  for (;;) {
    const int got = av->receive_packet(enc->ctx, enc->packet);
    // EAGAIN means it needs more input and EOF that it is fully drained; both are normal ends.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return GST_FLOW_OK;
    if (got < 0) {
      GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("AAC encoding failed"), ("avcodec_receive_packet: %d", got));
      return GST_FLOW_ERROR;
    }
    // Copied because the packet is reused and its data goes away with packet_unref.
    GstBuffer* out = gst_buffer_new_memdup(enc->packet->data, static_cast<gsize>(enc->packet->size));
    size_t sideSize = 0;
    if (const uint8_t* skip = av->packet_side_data(enc->packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
        skip && sideSize == 10) {
      // The side data starts with two little-endian 32-bit counts, the samples to drop at the
      // start and at the end. Bytes 00 04 00 00 give 4 << 8 = 1024.
      auto le32 = [](const uint8_t* p) {
        return static_cast<guint64>(p[0]) | static_cast<guint64>(p[1]) << 8 | static_cast<guint64>(p[2]) << 16 |
               static_cast<guint64>(p[3]) << 24;
      };
      const guint64 start = le32(skip), end = le32(skip + 4);
      if (start || end) gst_buffer_add_audio_clipping_meta(out, GST_FORMAT_DEFAULT, start, end);
    }
    // Taken before packet_unref, which resets the packet's fields.
    const gint samples = static_cast<gint>(enc->packet->duration);
    av->packet_unref(enc->packet);
    // Takes ownership of `out`. The base class uses `samples` to retire that much input and to
    // time the buffer. A result other than OK, such as flushing, ends the loop at once and goes to
    // the caller.
    const GstFlowReturn ret = gst_audio_encoder_finish_frame(GST_AUDIO_ENCODER(enc), out, samples);
    if (ret != GST_FLOW_OK) return ret;
  }
}

gboolean encStart(GstAudioEncoder* base) {
  TolvarAACEnc* enc = self(base);
  std::string error;
  // Only the library is loaded here; the codec has to wait for encSetFormat, which brings rate and
  // channels.
  enc->av = loadLibAV(&error);
  if (!enc->av) {
    GST_ELEMENT_ERROR(enc, LIBRARY, INIT, ("AAC encoder unavailable"), ("%s", error.c_str()));
    return FALSE;
  }
  return TRUE;
}

gboolean encStop(GstAudioEncoder* base) {
  closeCodec(self(base));
  return TRUE;
}

gboolean encSetFormat(GstAudioEncoder* base, GstAudioInfo* info) {
  // The base class has drained what the codec held of a previous format.
  return openCodec(self(base), info) ? TRUE : FALSE;
}

GstFlowReturn encHandleFrame(GstAudioEncoder* base, GstBuffer* buffer) {
  TolvarAACEnc* enc = self(base);
  // No codec has been opened yet, so no format was agreed.
  if (!enc->ctx) return GST_FLOW_NOT_NEGOTIATED;
  const auto* av = enc->av;
  if (!buffer) {  // drain: the codec's delayed frames; what may follow goes to a fresh codec
    // Already drained or flushed, so nothing is left to fetch.
    if (enc->reopen) return GST_FLOW_OK;
    // Set before draining, so that the next input opens a fresh codec even if the drain fails.
    enc->reopen = true;
    // A null frame tells the codec that the input has ended, which releases its delayed packets.
    return av->send_frame(enc->ctx, nullptr) >= 0 ? drainPackets(enc) : GST_FLOW_OK;
  }
  if (enc->reopen) {
    // A copy, because openContext writes enc->info while it still has the pointer it was given.
    const GstAudioInfo info = enc->info;
    if (!openContext(enc, &info)) return GST_FLOW_ERROR;
  }
  const gint channels = GST_AUDIO_INFO_CHANNELS(&enc->info);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("cannot read the input"), (nullptr));
    return GST_FLOW_ERROR;
  }
  // Samples per channel: 8192 bytes of stereo are 8192 / (4 * 2) = 1024.
  const auto samples = static_cast<int>(map.size / (sizeof(float) * static_cast<size_t>(channels)));
  AVFrame* frame = enc->frame;
  // frame_get_buffer sizes the planes from these fields, and frame_unref clears them after each
  // send, so they are set anew for every input. No timestamp is set: the base class times the
  // output from the sample counts.
  frame->format = enc->ctx->sample_fmt;
  frame->sample_rate = enc->ctx->sample_rate;
  frame->nb_samples = samples;
  av->layout_copy(&frame->ch_layout, &enc->ctx->ch_layout);
  if (av->frame_get_buffer(frame, 0) < 0) {
    gst_buffer_unmap(buffer, &map);
    GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("out of memory for an AAC frame"), (nullptr));
    return GST_FLOW_ERROR;
  }
  // Interleaved in, one plane per channel out.
  const auto* in = reinterpret_cast<const float*>(map.data);
  for (gint c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    // Stereo input runs L0 R0 L1 R1, so for c = 0 and i = 1 the index is 1 * 2 + 0 = 2, which is
    // L1.
    for (int i = 0; i < samples; ++i) plane[i] = in[i * channels + c];
  }
  gst_buffer_unmap(buffer, &map);
  const int sent = av->send_frame(enc->ctx, frame);
  // The codec holds its own reference to what it still needs, so the frame can be released whether
  // or not the send worked.
  av->frame_unref(frame);
  if (sent < 0) {
    GST_ELEMENT_ERROR(enc, STREAM, ENCODE, ("AAC encoding failed"), ("avcodec_send_frame: %d", sent));
    return GST_FLOW_ERROR;
  }
  return drainPackets(enc);
}

void encFlush(GstAudioEncoder* base) {
  // The codec cannot be flushed: a fresh one drops what it held.
  TolvarAACEnc* enc = self(base);
  // Only marks the codec: the next input replaces it, and a drain before that finds nothing to
  // push.
  if (enc->ctx) enc->reopen = true;
}

void encSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id == PROP_BITRATE) {
    // Properties can be set from other threads than the streaming one.
    GST_OBJECT_LOCK(object);
    self(object)->bitrate = g_value_get_int(value);
    GST_OBJECT_UNLOCK(object);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id == PROP_BITRATE) {
    GST_OBJECT_LOCK(object);
    g_value_set_int(value, self(object)->bitrate);
    GST_OBJECT_UNLOCK(object);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encFinalize(GObject* object) {
  // Covers an element destroyed without a stop; after a stop it finds nothing to free.
  closeCodec(self(object));
  // Chaining up comes last, as the parent tears down the instance this function still uses.
  G_OBJECT_CLASS(parentClass)->finalize(object);
}

void classInit(gpointer klass, gpointer) {
  parentClass = static_cast<GstAudioEncoderClass*>(g_type_class_peek_parent(klass));
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = encSetProperty;
  object->get_property = encGetProperty;
  object->finalize = encFinalize;
  g_object_class_install_property(
      object, PROP_BITRATE,
      g_param_spec_int("bitrate", "Bitrate", "Bits per second", 0, G_MAXINT, kDefaultBitrate,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sinkTemplate);
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  gst_element_class_set_static_metadata(element, "AAC encoder", "Codec/Encoder/Audio",
                                        "AAC-LC with libavcodec's native encoder", "tolvar");
  GstAudioEncoderClass* audio = GST_AUDIO_ENCODER_CLASS(klass);
  audio->start = encStart;
  audio->stop = encStop;
  audio->set_format = encSetFormat;
  audio->handle_frame = encHandleFrame;
  audio->flush = encFlush;
}

void instanceInit(GTypeInstance* instance, gpointer) {
  TolvarAACEnc* enc = self(instance);
  enc->bitrate = kDefaultBitrate;
  enc->av = nullptr;
  enc->ctx = nullptr;
  enc->frame = nullptr;
  enc->packet = nullptr;
  enc->reopen = false;
  // Leaves a well-defined empty format until openContext stores a real one.
  gst_audio_info_init(&enc->info);
  // Lets the base class call encHandleFrame with a null buffer, which the drain branch there
  // depends on.
  gst_audio_encoder_set_drainable(GST_AUDIO_ENCODER(enc), TRUE);
  // Caps are accepted by comparing them with the sink template, without asking downstream.
  GST_PAD_SET_ACCEPT_TEMPLATE(GST_AUDIO_ENCODER_SINK_PAD(enc));
}

}  // namespace

Status RegisterAACEncoder() {
  // The static makes registration run once, even with concurrent callers, and keeps its result.
  // Rank NONE keeps automatic element selection from choosing this encoder, so it is created by
  // name. libavcodec is not touched, so success here does not mean that AAC can be encoded.
  static const bool registered = [] {
    const GType type = tolvar_aac_enc_get_type();
    return gst_element_register(nullptr, kAACEncoderFactory, GST_RANK_NONE, type) == TRUE;
  }();
  if (!registered) return Error(fmt::format("could not register {}", kAACEncoderFactory), code::kInternal);
  return OK();
}

// Answers by actually loading the library, which then stays mapped; a later encStart gets the same
// result.
Status AACEncoderAvailable() {
  std::string error;
  if (!loadLibAV(&error)) return Error(error, code::kUnavailable);
  return OK();
}

}  // namespace tolvar::gstreamer

GType tolvar_aac_enc_get_type(void) {
  static gsize type = 0;
  // One thread registers the type while others wait. Zero means not registered yet, and
  // g_once_init_leave publishes the finished type.
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(
        GST_TYPE_AUDIO_ENCODER, "TolvarAACEnc", sizeof(TolvarAACEncClass), tolvar::gstreamer::classInit,
        sizeof(TolvarAACEnc), tolvar::gstreamer::instanceInit, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}
