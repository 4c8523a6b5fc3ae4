#pragma once
// Who the console's input method is on an instance, and the small checks on input-method ids that decide
// whether an id may be placed into a device shell command.
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::string_view IME_PACKAGE_ID = "com.vornale.adbime";
inline constexpr std::string_view IME_SERVICE_ID = "com.vornale.adbime/.AdbImeService";
inline constexpr unsigned long long IME_EXPECTED_VERSION = 2;
inline constexpr std::string_view IME_PACKAGE_FILE = "vornale-ime.apk";

inline constexpr std::string_view IME_RECEIVER = "com.vornale.adbime/.TextReceiver";
inline constexpr std::string_view IME_ACTION_TEXT = "com.vornale.adbime.INPUT_TEXT";
inline constexpr std::string_view IME_ACTION_KEY = "com.vornale.adbime.INPUT_KEY";
inline constexpr std::string_view IME_ACTION_CLEAR = "com.vornale.adbime.CLEAR";

// "shell" and the command text as one argument: the device's shell reads pipes and quotes in it.
std::vector<std::string> adb_shell_args(std::string command);

// A slash that is neither first nor last, and only ASCII letters, digits, ".", "_", "/" and "$".
bool is_safe_ime_id(std::string_view id);

// The id, trimmed of surrounding white space, is the console's own service.
bool is_own_ime_service(std::string_view id);

// A safe id single-quoted for a device shell command, so that "$Inner" in a nested class name reaches
// `ime` as written (the safe alphabet holds no quote).
std::string shell_quoted_ime_id(std::string_view id);

}  // namespace vornale
