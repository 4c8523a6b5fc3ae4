// The screen server's device messages, fed in the pieces a socket read could give.
#include "stream/session/device_msg.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

using namespace vornale;

// Decodes the whole input as one message, then streams pieces of it through one buffer that must
// stay within its limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)decode_device_message({data, size});
  FuzzedDataProvider in(data, size);
  DeviceMsgBuffer buffer;
  std::vector<std::string> texts;
  std::vector<std::string> errors;
  while (in.remaining_bytes() > 0) {
    // The size is drawn from the input's end and the piece from its front, so the last piece can
    // be empty.
    const auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, DEVICE_MSG_READ_CHUNK));
    buffer.feed(piece, texts, errors);
    if (buffer.buffered() > DEVICE_MSG_BUFFER_LIMIT) __builtin_trap();
  }
  for (const auto& t : texts) (void)clipboard_json(t);
  return 0;
}
