// VP8 picture-ID extension and H.264 in-picture parameter-set removal. Packets reach the translators
// already ordered by the jitter buffer; a VP8 packet that still arrives from before the last wrap is
// mapped with that wrap and does not move the stored last ID back, so a single straggler cannot fake
// a second wrap.
#include "pipeline/source/sdk/translator.h"

#include <cstring>
#include <vector>

namespace tolvar::source::sdk {

Result<VP8Descriptor> ParseVP8Descriptor(const std::vector<uint8_t>& p) {
  const Error tooShort("packet is not large enough", code::kInvalidArgument);
  VP8Descriptor d;
  size_t i = 0;
  if (p.size() < 1) return tooShort;
  d.X = p[0] & 0x80;
  d.N = p[0] & 0x20;
  d.S = p[0] & 0x10;
  d.PID = p[0] & 0x07;
  i = 1;
  if (d.X) {
    if (p.size() <= i) return tooShort;
    d.I = p[i] & 0x80;
    d.L = p[i] & 0x40;
    d.T = p[i] & 0x20;
    d.K = p[i] & 0x10;
    ++i;
    if (d.L && !d.T) return Error("invalid packet", code::kInvalidArgument);
    if (d.I) {
      if (p.size() <= i) return tooShort;
      d.M = p[i] & 0x80;
      if (d.M) {
        if (p.size() <= i + 1) return tooShort;
        d.PictureID = static_cast<uint16_t>(((p[i] & 0x7f) << 8) | p[i + 1]);
        i += 2;
      } else {
        d.PictureID = p[i] & 0x7f;
        i += 1;
      }
    }
    if (d.L) {
      if (p.size() <= i) return tooShort;
      d.TL0PICIDX = p[i++];
    }
    if (d.T || d.K) {
      if (p.size() <= i) return tooShort;
      d.TID = (p[i] >> 6) & 0x03;
      d.Y = p[i] & 0x20;
      d.KEYIDX = p[i] & 0x1f;
      ++i;
    }
  }
  // A descriptor with nothing after it carries no frame data.
  if (p.size() <= i) return tooShort;
  d.HeaderSize = i;
  return d;
}

Result<size_t> WriteVP8Descriptor(const VP8Descriptor& d, uint8_t* out, size_t size) {
  bool x = d.I || d.L || d.T || d.K;
  bool wide = d.PictureID >= 128;
  size_t need = 1 + (x ? 1 : 0) + (d.I ? (wide ? 2 : 1) : 0) + (d.L ? 1 : 0) + ((d.T || d.K) ? 1 : 0);
  if (need > size) return Error("buffer too small for VP8 descriptor", code::kInternal);
  size_t i = 0;
  out[i++] = static_cast<uint8_t>((x ? 0x80 : 0) | (d.N ? 0x20 : 0) | (d.S ? 0x10 : 0) | (d.PID & 0x07));
  if (!x) return i;
  out[i++] = static_cast<uint8_t>((d.I ? 0x80 : 0) | (d.L ? 0x40 : 0) | (d.T ? 0x20 : 0) | (d.K ? 0x10 : 0));
  if (d.I) {
    if (wide) {
      out[i++] = static_cast<uint8_t>(0x80 | ((d.PictureID >> 8) & 0x7f));
      out[i++] = static_cast<uint8_t>(d.PictureID & 0xff);
    } else {
      out[i++] = static_cast<uint8_t>(d.PictureID & 0x7f);
    }
  }
  if (d.L) out[i++] = d.TL0PICIDX;
  if (d.T || d.K) out[i++] = static_cast<uint8_t>(((d.TID & 0x03) << 6) | (d.Y ? 0x20 : 0) | (d.KEYIDX & 0x1f));
  return i;
}

int32_t VP8Translator::extend(uint16_t picture_id, bool m) {
  int32_t newId = m ? (picture_id & 0x7fff) : (picture_id & 0x7f);
  if (totalWrap_ > 0 && lastExtID_ + lastWrap_ / 2 < newId + totalWrap_) {
    // From before the last wrap: keep the stored state.
    return newId + totalWrap_ - lastWrap_;
  }
  int32_t last = lastExtID_;
  if (last > 0) last &= lastM_ ? 0x7fff : 0x7f;
  int32_t span = lastM_ ? 0x4000 : 64;
  if (newId < last && last - newId > span) {
    lastWrap_ = lastM_ ? 0x8000 : 128;
    totalWrap_ += lastWrap_;
  }
  int32_t ext = newId + totalWrap_;
  lastExtID_ = ext;
  lastM_ = m;
  return ext;
}

void VP8Translator::Translate(media::rtp::Packet& packet) {
  struct SN {
    VP8Translator* t;
    uint16_t sn;
    ~SN() { t->lastSN_ = sn; }
  } setSN{this, packet.header.sequence_number};
  if (packet.payload.empty()) return;

  auto parsed = ParseVP8Descriptor(packet.payload);
  if (!parsed.ok()) {
    logger_.Warnw("could not unmarshal VP8 packet", parsed.error());
    return;
  }
  VP8Descriptor d = *parsed;
  if (!firstPktPushed_) {
    firstPktPushed_ = true;
    if (d.I) {
      lastExtID_ = static_cast<int32_t>(d.PictureID) - 1;
      lastM_ = d.M;
      totalWrap_ = lastWrap_ = 0;
    }
    return;
  }
  if (!d.I) return;  // no picture ID: the descriptor stays as it is

  int32_t ext = extend(d.PictureID, d.M);
  d.PictureID = static_cast<uint16_t>(ext % 32768);

  std::vector<uint8_t> out(kBufferSize);
  auto written = WriteVP8Descriptor(d, out.data(), out.size());
  if (!written.ok()) {
    logger_.Warnw("could not update VP8 packet", written.error());
    return;
  }
  size_t rest = packet.payload.size() - d.HeaderSize;
  if (*written + rest > kBufferSize) return;
  std::memcpy(out.data() + *written, packet.payload.data() + d.HeaderSize, rest);
  out.resize(*written + rest);
  packet.payload = std::move(out);
}

namespace {

enum class H264Content { kOther, kSlice, kParameterSets };

bool isSlice(uint8_t nal_type) { return nal_type >= 1 && nal_type <= 5; }
bool isParameterSet(uint8_t nal_type) { return nal_type == 7 || nal_type == 8; }

// What one RTP payload (RFC 6184) carries: a slice (whole, aggregated or a fragment), nothing but
// parameter sets, or something else. A malformed aggregate counts as other and passes unchanged.
H264Content classifyH264(const std::vector<uint8_t>& p) {
  if (p.empty()) return H264Content::kOther;
  const uint8_t type = p[0] & 0x1f;
  if (isSlice(type)) return H264Content::kSlice;
  if (isParameterSet(type)) return H264Content::kParameterSets;
  if (type == 28 || type == 29) {  // FU-A, FU-B
    return p.size() >= 2 && isSlice(p[1] & 0x1f) ? H264Content::kSlice : H264Content::kOther;
  }
  if (type == 24 || type == 25) {  // STAP-A, STAP-B (with a decoding order number first)
    size_t i = type == 24 ? 1 : 3;
    bool any = false, onlySets = true;
    while (i + 2 <= p.size()) {
      size_t len = (static_cast<size_t>(p[i]) << 8) | p[i + 1];
      i += 2;
      if (len == 0 || i + len > p.size()) return H264Content::kOther;
      uint8_t inner = p[i] & 0x1f;
      if (isSlice(inner)) return H264Content::kSlice;
      onlySets = onlySets && isParameterSet(inner);
      any = true;
      i += len;
    }
    if (i != p.size()) return H264Content::kOther;
    return any && onlySets ? H264Content::kParameterSets : H264Content::kOther;
  }
  return H264Content::kOther;
}

}  // namespace

void H264Translator::Translate(media::rtp::Packet& packet) {
  if (packet.payload.empty()) return;
  if (!haveTS_ || packet.header.timestamp != ts_) {
    haveTS_ = true;
    ts_ = packet.header.timestamp;
    sliceSeen_ = false;
  }
  switch (classifyH264(packet.payload)) {
    case H264Content::kSlice:
      sliceSeen_ = true;
      return;
    case H264Content::kParameterSets:
      // A marker on it would end the access unit for the depayloader: keep such a packet.
      if (!sliceSeen_ || packet.header.marker) return;
      packet.payload.clear();
      if (emptied_++ == 0)
        logger_.Debugw("emptying parameter sets repeated inside a picture", "sn",
                       packet.header.sequence_number);
      return;
    case H264Content::kOther:
      return;
  }
}

std::unique_ptr<Translator> NewTranslator(std::string_view mime_type, const logging::Logger& logger) {
  if (mime_type == "video/vp8") return std::make_unique<VP8Translator>(logger);
  if (mime_type == "video/h264") return std::make_unique<H264Translator>(logger);
  if (mime_type == "video/vp9" || mime_type == "audio/opus")
    return std::make_unique<NullTranslator>();
  return nullptr;
}

}  // namespace tolvar::source::sdk
