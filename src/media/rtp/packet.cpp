// RTP parsing and serializing. Every read is bounds-checked against the input span first.
#include "media/rtp/packet.h"

#include <algorithm>
#include <cstring>

namespace tolvar::media::rtp {
namespace {

// Turns wire bytes into a Packet and back, with multi-byte fields in network byte order. Unmarshal
// moves one offset through the fixed header, CSRC list, extension block and payload, copying what
// it keeps. Marshal allocates by MarshalSize and lets MarshalTo fill the bytes. Both take the
// extension length from extensionBlockSize, so the computed size and the bytes written agree.
constexpr size_t kFixedHeaderSize = 12;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Error malformed(std::string_view what) { return Errorf(code::kInvalidArgument, "malformed RTP packet: {}", what); }

bool isOneByte(uint16_t profile) { return profile == kOneByteExtensionProfile; }
// The low four bits are masked off, so they may hold any value, while the one-byte form needs an
// exact match.
bool isTwoByte(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

// Parses the elements of an extension block; `block` excludes the 4-byte block header.
Status parseExtensions(Header& h, std::span<const uint8_t> block) {
  if (!isOneByte(h.extension_profile) && !isTwoByte(h.extension_profile)) {
    // Another profile has no element layout to follow, so the whole block is kept as one entry
    // with id 0. MarshalTo writes such an entry back without an element header.
    h.extensions.push_back({0, std::vector<uint8_t>(block.begin(), block.end())});
    return OK();
  }
  const bool one_byte = isOneByte(h.extension_profile);
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t first = block[i];
    if (first == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id;
    size_t len;
    if (one_byte) {
      id = first >> 4;
      // The low nibble holds the length minus one: 0x32 is id 3 with 3 data bytes.
      len = (first & 0x0F) + 1u;
      if (id == 15) break;  // reserved: the rest of the block is not to be parsed
      i += 1;
    } else {
      if (i + 1 >= block.size()) return malformed("truncated two-byte extension element");
      id = first;
      len = block[i + 1];
      i += 2;
    }
    // i is at most block.size() here, so the subtraction cannot wrap.
    if (len > block.size() - i) return malformed("extension element longer than its block");
    h.extensions.push_back({id, std::vector<uint8_t>(block.begin() + static_cast<ptrdiff_t>(i),
                                                     block.begin() + static_cast<ptrdiff_t>(i + len))});
    i += len;
  }
  return OK();
}

// Size of the extension block without its 4-byte header, padded to whole 32-bit words.
Result<size_t> extensionBlockSize(const Header& h) {
  size_t n = 0;
  for (const auto& e : h.extensions) {
    if (isOneByte(h.extension_profile)) {
      // Four bits hold the length minus one, hence 1 to 16 bytes. Id 0 would read back as padding
      // and id 15 would stop the parser.
      if (e.id < 1 || e.id > 14 || e.payload.empty() || e.payload.size() > 16)
        return Errorf(code::kInvalidArgument, "one-byte RTP extension {} out of range", e.id);
      n += 1 + e.payload.size();
    } else if (isTwoByte(h.extension_profile)) {
      // Unlike the one-byte form, this one can carry an empty element, because its length byte
      // stores the length itself.
      if (e.id < 1 || e.payload.size() > 255)
        return Errorf(code::kInvalidArgument, "two-byte RTP extension {} out of range", e.id);
      n += 2 + e.payload.size();
    } else {
      n += e.payload.size();
    }
  }
  // One-byte elements of 3 and 1 data bytes take 4 + 2 = 6 bytes, padded to 8. The length field on
  // the wire counts words in 16 bits, hence the limit below.
  const size_t padded = (n + 3) / 4 * 4;
  if (padded / 4 > 0xFFFF) return Error("RTP extension block too long", code::kInvalidArgument);
  return padded;
}

}  // namespace

// The first match wins when an id repeats. The span points into this header's own storage, so it
// must not outlive the header or a change to its extensions. An empty span means either no such
// element or an empty one.
std::span<const uint8_t> Header::GetExtension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return e.payload;
  }
  return {};
}

Result<Packet> Unmarshal(std::span<const uint8_t> data) {
  if (data.size() < kFixedHeaderSize) return malformed("shorter than the fixed header");
  const uint8_t* p = data.data();
  Packet pkt;
  Header& h = pkt.header;
  h.version = p[0] >> 6;
  if (h.version != 2) return malformed("version is not 2");
  h.padding = (p[0] >> 5) & 1;
  h.extension = (p[0] >> 4) & 1;
  const size_t csrc_count = p[0] & 0x0F;
  h.marker = p[1] >> 7;
  h.payload_type = p[1] & 0x7F;
  h.sequence_number = load16(p + 2);
  h.timestamp = load32(p + 4);
  h.ssrc = load32(p + 8);

  size_t offset = kFixedHeaderSize;
  // offset never passes data.size(), so comparing against the remainder cannot wrap; the later
  // length checks rely on the same rule.
  if (data.size() - offset < csrc_count * 4) return malformed("truncated CSRC list");
  h.csrc.reserve(csrc_count);
  for (size_t i = 0; i < csrc_count; ++i, offset += 4) h.csrc.push_back(load32(p + offset));

  if (h.extension) {
    if (data.size() - offset < 4) return malformed("truncated extension header");
    h.extension_profile = load16(p + offset);
    // The length field counts 32-bit words after the block header: a value of 2 means 8 bytes.
    const size_t block_len = static_cast<size_t>(load16(p + offset + 2)) * 4;
    offset += 4;
    if (data.size() - offset < block_len) return malformed("truncated extension block");
    TOLVAR_RETURN_IF_ERROR(parseExtensions(h, data.subspan(offset, block_len)));
    offset += block_len;
  }

  size_t end = data.size();
  if (h.padding) {
    // Without this check, the count below would be read from the last header byte.
    if (end == offset) return malformed("padding bit set without payload");
    const uint8_t count = p[end - 1];
    // The count includes its own byte: with 10 bytes left and a last byte of 4, the payload is 6
    // bytes. A count equal to the remainder is accepted and leaves an empty payload.
    if (count == 0 || count > end - offset) return malformed("padding longer than the payload");
    pkt.padding_size = count;
    end -= count;
  }
  pkt.payload.assign(p + offset, p + end);
  return pkt;
}

size_t MarshalSize(const Packet& packet) {
  const Header& h = packet.header;
  size_t n = kFixedHeaderSize + 4 * h.csrc.size();
  if (h.extension) {
    auto block = extensionBlockSize(h);
    // An invalid block counts as 0 because this function cannot report errors. MarshalTo validates
    // the block itself before asking for the size.
    n += 4 + (block.ok() ? *block : 0);
  }
  return n + packet.payload.size() + packet.padding_size;
}

Result<size_t> MarshalTo(const Packet& packet, std::span<uint8_t> out) {
  const Header& h = packet.header;
  // The count shares its byte with the flags and has four bits; 16 would spill into the extension
  // bit.
  if (h.csrc.size() > 15) return Error("more than 15 CSRCs", code::kInvalidArgument);
  size_t block = 0;
  if (h.extension) {
    TOLVAR_ASSIGN_OR_RETURN(block, extensionBlockSize(h));
  }
  const size_t size = MarshalSize(packet);
  // Every failure returns before the first write, so out is untouched on error.
  if (out.size() < size) return Error("buffer too small for RTP packet", code::kInvalidArgument);

  uint8_t* p = out.data();
  // The version is fixed at 2 and the padding bit follows padding_size; h.version and h.padding
  // are not consulted. An extension plus one CSRC and no padding gives 0x91.
  p[0] = static_cast<uint8_t>(2u << 6 | (packet.padding_size > 0 ? 1u << 5 : 0u) | (h.extension ? 1u << 4 : 0u) |
                              h.csrc.size());
  p[1] = static_cast<uint8_t>((h.marker ? 0x80u : 0u) | (h.payload_type & 0x7Fu));
  store16(p + 2, h.sequence_number);
  store32(p + 4, h.timestamp);
  store32(p + 8, h.ssrc);
  size_t offset = kFixedHeaderSize;
  for (uint32_t c : h.csrc) {
    store32(p + offset, c);
    offset += 4;
  }
  if (h.extension) {
    store16(p + offset, h.extension_profile);
    store16(p + offset + 2, static_cast<uint16_t>(block / 4));
    offset += 4;
    const size_t block_start = offset;
    for (const auto& e : h.extensions) {
      if (isOneByte(h.extension_profile)) {
        p[offset++] = static_cast<uint8_t>(e.id << 4 | (e.payload.size() - 1));
      } else if (isTwoByte(h.extension_profile)) {
        p[offset++] = e.id;
        p[offset++] = static_cast<uint8_t>(e.payload.size());
      }
      if (!e.payload.empty()) std::memcpy(p + offset, e.payload.data(), e.payload.size());
      offset += e.payload.size();
    }
    // Zeroes the up to three bytes that round the block to a whole word; the parser skips them as
    // padding in the one-byte and two-byte forms.
    std::fill(p + offset, p + block_start + block, uint8_t{0});
    offset = block_start + block;
  }
  if (!packet.payload.empty()) std::memcpy(p + offset, packet.payload.data(), packet.payload.size());
  offset += packet.payload.size();
  if (packet.padding_size > 0) {
    // The last padding byte holds the count, so one byte fewer is zeroed; with padding_size 1 the
    // fill is empty.
    std::fill(p + offset, p + offset + packet.padding_size - 1, uint8_t{0});
    p[offset + packet.padding_size - 1] = packet.padding_size;
    offset += packet.padding_size;
  }
  return offset;
}

Result<std::vector<uint8_t>> Marshal(const Packet& packet) {
  std::vector<uint8_t> out(MarshalSize(packet));
  TOLVAR_ASSIGN_OR_RETURN(size_t n, MarshalTo(packet, out));
  out.resize(n);
  return out;
}

}  // namespace tolvar::media::rtp
