/*
 * Rebuilds whole frames from a byte stream that arrives in arbitrary pieces and remembers how the
 * restore ended. feed buffers the pieces, cuts off finished frames and passes them in order to
 * handle, which records the outcome and hands the text on. The outcome fields are not reset
 * between frames, so they can be read after the stream ends.
 */
#include "commands/cloud_backup/import_frames.hpp"

#include "db/text_trim.hpp"
#include "support/strict_json.hpp"
#include "support/utf8_lossy.hpp"

namespace vornale {

Result<void> ImportFrames::feed(std::string_view piece, std::vector<std::string>& out) {
  pending_.append(piece);
  std::size_t at = 0;
  while (pending_.size() - at >= 2) {
    const std::string_view rest(pending_.data() + at, pending_.size() - at);
    const auto lf = rest.find("\n\n");
    const auto crlf = rest.size() >= 4 ? rest.find("\r\n\r\n") : std::string_view::npos;
    const std::size_t lf_end = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
    const std::size_t crlf_end = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
    // npos is the largest size_t, so the minimum is the boundary that ends first, and npos only
    // when neither kind was found.
    const std::size_t end = std::min(lf_end, crlf_end);
    if (end == std::string_view::npos) break;
    handle(rest.substr(0, end), out);
    at += end;
  }
  // The limit below therefore measures only the unfinished tail; a large piece made of complete
  // frames passes.
  pending_.erase(0, at);
  if (pending_.size() > FRAME_PENDING_LIMIT) return fail(FRAME_OVERFLOW_TEXT);
  return {};
}

void ImportFrames::handle(std::string_view bytes, std::vector<std::string>& out) {
  // Decoding waits for the whole frame, so a multi-byte character split between two pieces stays
  // intact.
  const std::string decoded = utf8_lossy(bytes);
  const std::string frame(trim_unicode_space(decoded));
  if (frame.empty()) return;
  std::string data;
  std::size_t start = 0;
  while (start <= frame.size()) {
    auto nl = frame.find('\n', start);
    std::string_view line(frame.data() + start, (nl == std::string::npos ? frame.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "data:") data += trim_unicode_space(line.substr(5));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!data.empty()) {
    // With exceptions off, bad JSON gives a discarded value that is no object; the frame is still
    // passed on as text.
    auto v = nlohmann::json::parse(data, nullptr, false);
    if (v.is_object()) {
      auto stage = v.find("stage");
      if (stage != v.end() && stage->is_string()) {
        const auto text = [&](const char* key) -> std::optional<std::string> {
          auto it = v.find(key);
          if (it == v.end() || !it->is_string()) return std::nullopt;
          return it->get<std::string>();
        };
        if (*stage == "complete") {
          completed_ = true;
          // A "name" that is present but no string gives nullopt; "container" is read only when
          // "name" is absent.
          name_ = v.contains("name") ? text("name") : text("container");
        } else if (*stage == "error") {
          error_ = text("msg").value_or("导入失败");
        }
      }
    }
  }
  out.push_back(frame);
}

}  // namespace vornale
