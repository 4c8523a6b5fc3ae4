#pragma once
// The read-only view of the console's input method on one instance: package version, default input method,
// whether the service is enabled, and the three together as a status. Blocking.
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* VERSION_DENIED_TEXT = "无法查询输入法版本";
inline constexpr const char* VERSION_UNKNOWN_TEXT = "输入法版本状态未知，未更改设备";
inline constexpr const char* DEFAULT_IME_UNKNOWN_TEXT = "当前输入法状态未知，未更改设备";
inline constexpr const char* VERSION_QUERY_CRASHED_TEXT = "输入法版本查询异常";
inline constexpr const char* LIST_QUERY_CRASHED_TEXT = "输入法列表查询异常";
inline constexpr const char* DEFAULT_QUERY_CRASHED_TEXT = "当前输入法查询异常";

struct ImeStatus {
  bool installed = false;
  bool enabled = false;
  std::string current;                    // empty when the instance has no default input method
  std::optional<std::uint64_t> version;  // absent when the package is not installed
};

// The version code read from the filtered dumpsys output; none when the package is not installed.
Result<std::optional<std::uint64_t>> parse_ime_version(std::string_view output);
Result<std::optional<std::uint64_t>> query_ime_version(const std::string& adb, const std::string& device);

// The default input method, trimmed; empty for none or "null"; refused when it is not a safe id.
Result<std::string> query_default_ime(const std::string& adb, const std::string& device);

Result<bool> ime_service_enabled(const std::string& adb, const std::string& device);

// The three queries at once on their own threads; the first failure in version, enabled, default order wins.
Result<ImeStatus> query_ime_status(const std::string& adb, const std::string& device);

// {installed, enabled, current, active, version, imeId, previous}.
Json ime_status_json(const ImeStatus& status, const std::optional<std::string>& previous);

}  // namespace vornale
