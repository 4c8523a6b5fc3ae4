#pragma once
// Text, key and clear input as broadcasts to the console's input method on an instance, and the reading of
// the input method's answer. Blocking; nothing here resends a broadcast whose result is not confirmed.
#include "support/base64.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornale {

inline constexpr std::size_t IME_CHUNK_CHARS = 2000;

inline constexpr const char* NO_RECEIPT_TEXT = "结果未知：没有收到设备回执，未自动重发";
inline constexpr const char* NO_EDITOR_TEXT = "no-editor：先点云机输入框";
inline constexpr const char* SERVICE_NOT_RUNNING_TEXT = "ime-service-not-running：输入法尚未就绪";
inline constexpr const char* EDITOR_REJECTED_TEXT = "editor-rejected：输入框未接受输入";
inline constexpr const char* NOT_CONFIRMED_TEXT = "结果未知：设备未确认接受输入，请先检查画面";

struct ImeText {
  std::string text;  // UTF-8, possibly empty
};
struct ImeKey {
  std::int32_t keycode = 0;
  std::int32_t action = 0;
  std::int32_t metastate = 0;
};
struct ImeClear {};
using ImeInput = std::variant<ImeText, ImeKey, ImeClear>;


// Runs of at most 2000 code points (invalid bytes count as one each); none for an empty text.
std::vector<std::string> split_ime_chunks(std::string_view text);

// The accepted reply data, or the failure the input method reported.
Result<std::string> parse_ime_broadcast_result(std::string_view output);

// The number of chunks sent and accepted; stops at the first failure.
Result<std::size_t> ime_broadcast_text(const std::string& adb, const std::string& device, std::string_view text);

// Chunks for a text, 1 for a key or a clear.
Result<std::size_t> broadcast_ime_input(const std::string& adb, const std::string& device, const ImeInput& input);

}  // namespace vornale
