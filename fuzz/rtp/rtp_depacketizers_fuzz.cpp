// Feeds arbitrary bytes to the RTP path of room tracks: the packet parser, the sample-boundary
// depacketizers of every payload format the room delivers, and the VP8 payload descriptor parser
// of the track translator. Beyond not crashing: a parsed packet marshals back to bytes that parse
// to the same payload, and a parsed VP8 descriptor written again parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/jitter/depacketizer.h"
#include "media/rtp/packet.h"
#include "pipeline/source/sdk/translator.h"

namespace {

using namespace tolvar;

void checkVP8Descriptor(const std::vector<uint8_t>& payload) {
  auto parsed = source::sdk::ParseVP8Descriptor(payload);
  if (!parsed.ok()) return;
  if (parsed->HeaderSize > payload.size()) std::abort();
  uint8_t out[16];
  auto written = source::sdk::WriteVP8Descriptor(*parsed, out, sizeof out);
  if (!written.ok()) return;
  // The parser wants payload after the descriptor: one byte of frame data.
  std::vector<uint8_t> rewritten(out, out + *written);
  rewritten.push_back(0);
  auto again = source::sdk::ParseVP8Descriptor(rewritten);
  if (!again.ok() || again->S != parsed->S || again->PID != parsed->PID || again->PictureID != parsed->PictureID) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto depacketizers = [] {
    std::vector<std::unique_ptr<media::jitter::Depacketizer>> all;
    for (const char* mime : {"video/vp8", "video/vp9", "video/h264", "audio/opus"}) {
      all.push_back(media::jitter::NewDepacketizer(mime));
    }
    return all;
  }();

  auto packet = media::rtp::Unmarshal(std::span<const uint8_t>(data, size));
  if (!packet.ok()) return 0;
  for (const auto& d : depacketizers) {
    if (packet->payload.empty()) continue;
    (void)d->BeginsSample(*packet);
    (void)d->EndsSample(*packet);
  }
  checkVP8Descriptor(packet->payload);

  auto bytes = media::rtp::Marshal(*packet);
  if (!bytes.ok()) return 0;
  auto again = media::rtp::Unmarshal(*bytes);
  if (!again.ok() || again->payload != packet->payload) std::abort();
  return 0;
}
