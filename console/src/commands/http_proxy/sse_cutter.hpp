#pragma once
// Cuts an event-stream body into blocks: a block ends right after the first "\n\n" or "\r\n\r\n" (whichever
// ends first), is decoded as UTF-8 with U+FFFD for invalid bytes and trimmed of Unicode white space; empty
// blocks are dropped. At most 1 MiB may wait without a delimiter. Each byte is scanned once, so a large block
// arriving in small pieces costs linear time.
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::size_t SSE_MAX_PENDING = 1048576;
inline constexpr const char* SSE_FRAME_TOO_LARGE_TEXT = "sse frame too large";

class SseCutter {
 public:
  // Appends a chunk and adds the finished blocks to `out`; fails once more than 1 MiB waits undelimited.
  Result<void> feed(std::string_view chunk, std::vector<std::string>& out);
  // At the end of the body: what still waits, as a last block (none when it trims to nothing).
  std::optional<std::string> finish();

 private:
  std::string pending_;
  std::size_t start_ = 0;    // bytes of pending_ already cut off
  std::size_t scanned_ = 0;  // bytes of pending_ searched for a delimiter
};

}  // namespace vornale
