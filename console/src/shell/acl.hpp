#pragma once
// Which window may call which framework command. Framework commands are named "plugin:<group>|<command>";
// the console's own commands are not governed here: every window may call them.
#include <span>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view FRAMEWORK_COMMAND_PREFIX = "plugin:";

struct GrantGroup {
  std::string_view group;
  std::span<const std::string_view> commands;
};

struct Grant {
  std::span<const std::string_view> label_patterns;  // "*" matches any run of characters
  std::span<const GrantGroup> groups;

  bool allows(std::string_view label, std::string_view command) const;
};

// "Command {} not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

bool is_framework_command(std::string_view command);

// Glob match of a window label against a pattern with "*".
bool label_matches(std::string_view pattern, std::string_view label);

// The console's grant: every listed command to "main" and "cloud-control-*", nothing to any other label.
const Grant& console_grant();

}  // namespace vornale
