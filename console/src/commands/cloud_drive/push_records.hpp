#pragma once
// What a push delivers where: the target instances as the page describes them, the action chosen for each
// file, and the item the runner works on.
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

// One target instance: its container on a box, the instance's API port and the box's own API port (as text).
struct PushDevice {
  std::string container;
  std::optional<std::string> name;
  std::string host_ip;
  std::string api_port;
  std::string android_type;
  std::optional<std::string> host_name;
  std::optional<std::string> host_api_port;
  std::optional<std::string> host_id;
};

template <>
struct JsonRead<PushDevice, void> {
  static Result<PushDevice> read(const Json& v);
};

inline constexpr const char* PUSH_ACTION_INSTALL = "install";
inline constexpr const char* PUSH_ACTION_INSTALL_APKS = "install_apks";
inline constexpr const char* PUSH_ACTION_UPLOAD = "upload";
inline constexpr const char* PUSH_ACTION_ALBUM = "album";

// The action for a file by the requested mode ("album", "install", "upload", anything else: automatic), or
// ".<ext> 不是安装包,无法执行安装" when an install is asked for a file that is no package.
Result<std::string> choose_push_action(const std::string& mode, const std::string& category, const std::string& ext);

// One file for one instance, as the runner delivers it.
struct PushItem {
  std::string id;
  std::string file_name;
  std::filesystem::path file_path;
  std::string action;
  PushDevice device;
  std::optional<std::string> package_name;
  std::optional<std::string> version_name;
  std::optional<std::string> version_code;
  std::int64_t size = 0;
};

}  // namespace vornale
