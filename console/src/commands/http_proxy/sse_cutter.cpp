/*
 * Collects chunks in one buffer and cuts complete blocks off its front. feed() moves start_ past
 * each finished block and erases the used bytes once at its end, while finish() hands over the
 * remainder and resets all state for reuse.
 */
#include "commands/http_proxy/sse_cutter.hpp"

#include "db/path_text.hpp"
#include "db/text_trim.hpp"

#include <cstring>

namespace vornale {

namespace {

std::optional<std::string> block_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<void> SseCutter::feed(std::string_view chunk, std::vector<std::string>& out) {
  pending_.append(chunk);
  for (;;) {
    // The first line feed that ends "\n\n" or "\r\n\r\n" ends the block.
    std::size_t end = std::string::npos;
    std::size_t k = std::max(scanned_, start_);
    while (k < pending_.size()) {
      const void* hit = std::memchr(pending_.data() + k, '\n', pending_.size() - k);
      if (!hit) break;
      k = static_cast<std::size_t>(static_cast<const char*>(hit) - pending_.data());
      // The byte before may come from an earlier chunk: "a\n" then "\nb" cuts at 3 and gives "a".
      // Requiring it to lie at or after start_ keeps a line feed of the previous block from
      // counting twice.
      if (k >= start_ + 1 && pending_[k - 1] == '\n') {
        end = k + 1;
        break;
      }
      if (k >= start_ + 3 && pending_.compare(k - 3, 4, "\r\n\r\n") == 0) {
        end = k + 1;
        break;
      }
      ++k;
    }
    if (end == std::string::npos) {
      // The next feed resumes here instead of at the block's start.
      scanned_ = pending_.size();
      if (pending_.size() - start_ > SSE_MAX_PENDING) return fail(SSE_FRAME_TOO_LARGE_TEXT);
      break;
    }
    if (auto text = block_text(std::string_view(pending_).substr(start_, end - start_))) out.push_back(std::move(*text));
    start_ = end;
    scanned_ = end;
  }
  if (start_ > 0) {
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  return {};
}

std::optional<std::string> SseCutter::finish() {
  std::optional<std::string> last = block_text(std::string_view(pending_).substr(start_));
  pending_.clear();
  start_ = scanned_ = 0;
  return last;
}

}  // namespace vornale
