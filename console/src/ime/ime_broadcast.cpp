/*
 * Sends text, key and clear input to the device as `am broadcast` calls through adb, and judges
 * each by the reply text, since a successful adb call alone does not prove acceptance.
 * broadcast_ime_input chooses by the kind of input: text is cut by split_ime_chunks and sent chunk
 * by chunk in order, while a key or a clear is a single broadcast. Both ways end in send_one,
 * where parse_ime_broadcast_result has the last word.
 */
#include "ime/ime_broadcast.hpp"

#include "ime/ime_adb_request.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_text.hpp"

namespace vornale {

namespace {

std::vector<std::string> broadcast_head(std::string_view action) {
  return {"shell", "am", "broadcast", "-n", std::string(IME_RECEIVER), "-a", std::string(action)};
}

Result<std::size_t> send_one(const std::string& adb, const std::string& device, const std::vector<std::string>& args) {
  auto out = ime_adb_request(adb, device, args, IME_REQUEST_TIMEOUT);
  if (!out) return out.failure();
  auto accepted = parse_ime_broadcast_result(*out);
  if (!accepted) return accepted.failure();
  return std::size_t{1};
}

}  // namespace


std::vector<std::string> split_ime_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(static_cast<unsigned char>(text[i]));
    // A sequence cut off by the end of the text gives up one byte only: a three-byte lead with two
    // bytes left is appended alone, and i stays within the text.
    if (i + n > text.size()) n = 1;
    // Whole sequences are counted, not bytes, so no character is split between two broadcasts:
    // 4500 characters give chunks of 2000, 2000 and 500.
    if (chunks.empty() || chars == IME_CHUNK_CHARS) {
      chunks.emplace_back();
      chars = 0;
    }
    chunks.back().append(text.substr(i, n));
    ++chars;
    i += n;
  }
  return chunks;
}

Result<std::string> parse_ime_broadcast_result(std::string_view output) {
  if (!text_contains(output, "Broadcast completed")) return fail(NO_RECEIPT_TEXT);
  std::string data;
  constexpr std::string_view MARK = "data=\"";
  if (const auto at = output.find(MARK); at != std::string_view::npos) {
    const std::string_view after = output.substr(at + MARK.size());
    // Without a closing quote find gives npos, and the rest of the output becomes the data.
    data = std::string(after.substr(0, after.find('"')));
  }
  if (data.starts_with("OK accepted") || data.starts_with("OK key ") || data.starts_with("OK clear accepted")) {
    return data;
  }
  if (text_contains(data, "no-editor") || text_contains(data, "no InputConnection")) return fail(NO_EDITOR_TEXT);
  if (text_contains(data, "ime-service-not-running")) return fail(SERVICE_NOT_RUNNING_TEXT);
  if (text_contains(data, "editor-rejected")) return fail(EDITOR_REJECTED_TEXT);
  return fail(NOT_CONFIRMED_TEXT);
}

Result<std::size_t> ime_broadcast_text(const std::string& adb, const std::string& device, std::string_view text) {
  const std::vector<std::string> chunks = split_ime_chunks(text);
  for (const std::string& chunk : chunks) {
    std::vector<std::string> args = broadcast_head(IME_ACTION_TEXT);
    // Base64 keeps spaces, quotes and non-ASCII characters away from the device's shell, which
    // would split or interpret them.
    args.insert(args.end(), {"--es", "b64", base64_encode(chunk)});
    auto sent = send_one(adb, device, args);
    // Earlier chunks are already accepted by now, so sending the whole text again would repeat
    // them.
    if (!sent) return sent.failure();
  }
  return chunks.size();
}

Result<std::size_t> broadcast_ime_input(const std::string& adb, const std::string& device, const ImeInput& input) {
  if (const auto* text = std::get_if<ImeText>(&input)) return ime_broadcast_text(adb, device, text->text);
  if (const auto* key = std::get_if<ImeKey>(&input)) {
    std::vector<std::string> args = broadcast_head(IME_ACTION_KEY);
    args.insert(args.end(), {"--ei", "keycode", std::to_string(key->keycode), "--ei", "action",
                             std::to_string(key->action), "--ei", "metastate", std::to_string(key->metastate)});
    return send_one(adb, device, args);
  }
  return send_one(adb, device, broadcast_head(IME_ACTION_CLEAR));
}

}  // namespace vornale
