/*
 * Holds the fixed table of framework commands that console windows may call, and the check that
 * consults it. A call is allowed when its text splits into a group and a name, the window's label
 * fits one of the patterns, and the name is listed under that group; anything else is refused. The
 * table is built from constant arrays, and the grant holds only spans over them, so the arrays
 * have to live as long as the program.
 */
#include "shell/acl.hpp"

#include <array>

namespace vornale {

namespace {

// Keep the count equal to the number of names, here and in the arrays below. Too small does not
// compile; too large fills the rest with empty names, which would then match a command such as
// "plugin:app|".
constexpr std::array<std::string_view, 8> APP = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
    "version",     "framework_version"};
constexpr std::array<std::string_view, 4> EVENT = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> IMAGE = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<std::string_view, 22> MENU = {
    "append",          "create_default",    "get",
    "insert",          "is_checked",        "is_enabled",
    "items",           "new",               "popup",
    "prepend",         "remove",            "remove_at",
    "set_accelerator", "set_as_app_menu",   "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled",     "set_icon",          "set_text",
    "text"};
constexpr std::array<std::string_view, 8> PATH = {"basename", "dirname",   "extname", "is_absolute",
                                                  "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> RESOURCES = {"close"};
constexpr std::array<std::string_view, 12> TRAY = {
    "get_by_id", "new",         "remove_by_id",          "set_icon",  "set_icon_as_template", "set_icon_with_as_template",
    "set_menu",  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 5> WEBVIEW = {"create_webview_window", "get_all_webviews",
                                                     "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr std::array<std::string_view, 36> WINDOW = {
    "activity_name",  "available_monitors", "close",           "current_monitor",
    "cursor_position", "destroy",           "get_all_windows", "inner_position",
    "inner_size",     "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated",   "is_enabled",         "is_focused",      "is_fullscreen",
    "is_maximizable", "is_maximized",       "is_minimizable",  "is_minimized",
    "is_resizable",   "is_visible",         "minimize",        "monitor_from_point",
    "outer_position", "outer_size",         "primary_monitor", "scale_factor",
    "scene_identifier", "set_focus",        "set_size",        "show",
    "start_dragging", "theme",              "title",           "toggle_maximize"};
constexpr std::array<std::string_view, 3> DIALOG = {"message", "open", "save"};
// open_url stays inside the opener's default scope (web, mail and telephone links): checked by the command.
constexpr std::array<std::string_view, 2> OPENER = {"open_url", "reveal_item_in_dir"};

// A group missing from this list is refused as a whole, even if an array for it exists above.
constexpr std::array<GrantGroup, 11> GROUPS = {{
    {"app", APP},
    {"event", EVENT},
    {"image", IMAGE},
    {"menu", MENU},
    {"path", PATH},
    {"resources", RESOURCES},
    {"tray", TRAY},
    {"webview", WEBVIEW},
    {"window", WINDOW},
    {"dialog", DIALOG},
    {"opener", OPENER},
}};

// The star also matches an empty run, so the bare label "cloud-control-" is covered too.
constexpr std::array<std::string_view, 2> LABELS = {"main", "cloud-control-*"};

const Grant CONSOLE_GRANT{LABELS, GROUPS};

}  // namespace

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool is_framework_command(std::string_view command) {
  // substr stops at the end of the text, so a command shorter than the prefix simply compares
  // unequal.
  return command.substr(0, FRAMEWORK_COMMAND_PREFIX.size()) == FRAMEWORK_COMMAND_PREFIX;
}

// Example: pattern "a*bc", label "abbc". The star first takes nothing and "b" matches, but then
// "c" meets the second "b"; the star is widened to take the first "b", and "bc" matches the rest.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, so a star in the pattern acts as a wildcard even where
    // the label itself has a star.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Gives the last star one more character and tries the rest of the pattern again from there.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label was too short: "main" against "mai" stops with "n"
  // unmatched.
  return p == pattern.size();
}

// Example: "plugin:event|emit" leaves "event|emit" after the prefix, which splits at index 5 into
// the group "event" and the name "emit". Names are compared exactly, with no wildcards. The
// console's own commands get false here, so callers must tell them apart with is_framework_command
// first.
bool Grant::allows(std::string_view label, std::string_view command) const {
  if (!is_framework_command(command)) return false;
  const std::string_view rest = command.substr(FRAMEWORK_COMMAND_PREFIX.size());
  // Splits at the first bar; a second one stays in the name, which then matches no listed command.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = rest.substr(0, bar);
  const std::string_view name = rest.substr(bar + 1);

  bool label_ok = false;
  for (std::string_view pattern : label_patterns) label_ok = label_ok || label_matches(pattern, label);
  if (!label_ok) return false;
  for (const GrantGroup& g : groups) {
    if (g.group != group) continue;
    for (std::string_view c : g.commands) {
      if (c == name) return true;
    }
  }
  return false;
}

const Grant& console_grant() { return CONSOLE_GRANT; }

}  // namespace vornale
