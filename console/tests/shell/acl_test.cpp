/*
 * Checks the rules that decide what a console window may ask of the shell: which window labels may
 * call which plugin commands, and which URLs may be handed to the opener. The grant tests read the
 * one table behind console_grant(), first through allows() and then by counting its groups, so a
 * widened grant shows up even where no single case names the new command. Label globbing and the
 * URL filter are tested on their own, as plain functions with no window involved.
 */
#include "shell/acl.hpp"
#include "shell/opener_scope.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(Grant, AllowsListedCommandsToMainAndControlWindowsOnly) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  // A call passes only if both the label and the full command string are granted. The refused rows
  // vary one part at a time: "main2" shows that a plain label must match to its end,
  // "plugin:window" lacks the "|" part, and "window|set_size" lacks the "plugin:" prefix.
  const Case CASES[] = {
      {"main", "plugin:window|set_size", true},
      {"cloud-control-192-168-1-20-30000", "plugin:window|set_size", true},
      {"cloud-control-192-168-1-20-30000", "plugin:window|show", true},
      {"cloud-control-192-168-1-20-30000", "plugin:window|set_focus", true},
      {"cloud-control-192-168-1-20-30000", "plugin:window|start_dragging", true},
      {"cloud-control-192-168-1-20-30000", "plugin:webview|create_webview_window", true},
      {"main", "plugin:event|listen", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:opener|reveal_item_in_dir", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:app|framework_version", true},
      {"settings", "plugin:window|set_size", false},
      {"settings", "plugin:app|version", false},
      {"cloud-control", "plugin:window|set_size", false},  // the pattern needs the "-" before "*"
      {"main2", "plugin:window|set_size", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:updater|download_and_install", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:window|hide", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|set_position", false},
      {"main", "plugin:app|app_hide", false},
      {"main", "plugin:window", false},
      {"main", "window|set_size", false},
      {"main", "e2e_echo", false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    EXPECT_EQ(console_grant().allows(c.label, c.command), c.allowed);
  }
}

TEST(Grant, GroupsHoldTheGrantedCounts) {
  const std::pair<std::string_view, std::size_t> COUNTS[] = {
      {"app", 8},  {"event", 4},   {"image", 5},   {"menu", 22},  {"path", 8},   {"resources", 1},
      {"tray", 12}, {"webview", 5}, {"window", 36}, {"dialog", 3}, {"opener", 2},
  };
  // Equal sizes plus every listed name being found leave no room for an extra or repeated group. A
  // command added to the grant on purpose needs its count raised here.
  ASSERT_EQ(console_grant().groups.size(), std::size(COUNTS));
  for (const auto& [group, count] : COUNTS) {
    SCOPED_TRACE(group);
    bool found = false;
    for (const auto& g : console_grant().groups) {
      if (g.group == group) {
        found = true;
        EXPECT_EQ(g.commands.size(), count);
      }
    }
    // Without this a missing group would go unnoticed, because the count check above runs only on
    // a name match.
    EXPECT_TRUE(found);
  }
}

TEST(Grant, RefusalText) {
  EXPECT_EQ(acl_refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

TEST(Grant, LabelGlob) {
  // A "*" may stand for nothing, so the bare prefix with its dash matches.
  EXPECT_TRUE(label_matches("cloud-control-*", "cloud-control-"));
  EXPECT_TRUE(label_matches("a*b*c", "axxbyyc"));
  // Text left over in the pattern is a mismatch: after "b" the last star can take "yy", but no "c"
  // follows.
  EXPECT_FALSE(label_matches("a*b*c", "axxbyy"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_FALSE(label_matches("main", "mai"));
}

// The scheme decides, in either letter case. An empty scheme (":nothing") and a string without a
// colon are refused as well.
TEST(OpenerScope, WebMailAndTelephoneOnly) {
  const std::pair<const char*, bool> CASES[] = {
      {"https://example.com/", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
      {"tel:+861234", true},          {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"vornale://localhost/", false}, {"smb://host/share", false},  {":nothing", false},
      {"no-scheme", false},
  };
  for (const auto& [url, allowed] : CASES) {
    SCOPED_TRACE(url);
    EXPECT_EQ(opener_allows_url(url), allowed);
  }
}

}  // namespace
}  // namespace vornale
