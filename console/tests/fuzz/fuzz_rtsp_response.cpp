// An RTSP server's answer, in the read sizes the client uses, through the response reader; then the headers'
// session and Digest nonce.
#include "stream/rtsp/rtsp_response.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto pending = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  RtspResponseReader reader(pending);
  for (;;) {
    auto step = reader.step();
    if (!step) break;
    if (*step) {
      const RtspResponse& r = **step;
      (void)parse_session_header(r.headers);
      (void)find_digest_nonce(r.headers);
      // Whatever followed is the next answer's start, as the handshake keeps it.
      reader = RtspResponseReader(r.leftover);
      continue;
    }
    if (in.remaining_bytes() == 0) {
      reader.end_of_stream();
      continue;
    }
    const auto n = in.ConsumeIntegralInRange<std::size_t>(1, reader.read_size());
    const auto piece = in.ConsumeBytes<std::uint8_t>(n);
    reader.feed(piece.data(), piece.size());
  }
  return 0;
}
