// The screen server's video stream as the reader walks it: the codec id, then 12-byte packet heads, each
// media packet's payload at most VIDEO_PAYLOAD_MAX bytes. The first 97 bytes are also read as the shared resident
// server's stream header.
#include "stream/session/shared_server.hpp"
#include "stream/session/stream_readers.hpp"

#include <cstring>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= SHARED_HEADER_SIZE) {
    std::uint8_t head[SHARED_HEADER_SIZE];
    std::memcpy(head, data, SHARED_HEADER_SIZE);
    (void)parse_shared_header(head, true);
    (void)parse_shared_header(head, false);
  }
  if (size < 4) return 0;
  std::uint8_t id[4];
  std::memcpy(id, data, 4);
  if (const auto codec = codec_from_id(id)) (void)codec_name(*codec);
  std::size_t at = 4;
  while (size - at >= 12) {
    std::uint8_t raw[12];
    std::memcpy(raw, data + at, 12);
    at += 12;
    const PacketHeader h = parse_packet_header(raw);
    if (h.session) continue;
    if (h.length > VIDEO_PAYLOAD_MAX) return 0;
    if (size - at < h.length) return 0;
    at += h.length;
  }
  return 0;
}
