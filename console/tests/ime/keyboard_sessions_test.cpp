// The keyboard-session registry: device locks, entries per window, closing.
#include "ime/keyboard_sessions.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

// The first lookup of a key creates its lock and later ones return the same object, so three
// lookups of two keys leave two locks.
TEST(KeyboardSessions, DeviceLocksAreSharedPerKey) {
  ImeSessions sessions;
  auto a = ime_device_lock(sessions, "127.0.0.2:30000");
  EXPECT_EQ(a, ime_device_lock(sessions, "127.0.0.2:30000"));
  EXPECT_NE(a, ime_device_lock(sessions, "127.0.0.2:30100"));
  EXPECT_TRUE(a->bound.empty());
  EXPECT_EQ(ime_device_locks(sessions).size(), 2u);
}

TEST(KeyboardSessions, EntriesClosingAndReopening) {
  ImeSessions sessions;
  ASSERT_TRUE(open_ime_session(sessions, "w1/s1", "w1").ok());
  ASSERT_TRUE(open_ime_session(sessions, "w2/s1", "w2").ok());
  // Closing a key that was never opened still leaves an entry, which is what refuses the later
  // open of "w1/never".
  close_ime_sessions(sessions, {"w1/never", "plain"});
  close_ime_sessions(sessions, {"w1/never"});  // twice is harmless
  EXPECT_EQ(ime_session_entries(sessions, "w1"), (std::set<std::string>{"w1/never", "w1/s1"}));
  // The window is the part before the slash, so a key without one belongs to the empty window.
  EXPECT_EQ(ime_session_entries(sessions, ""), (std::set<std::string>{"plain"}));
  EXPECT_EQ(ime_session_entries(sessions, std::nullopt).size(), 4u);

  auto refused = open_ime_session(sessions, "w1/never", "w1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "键盘会话已关闭");
  EXPECT_TRUE(open_ime_session(sessions, "w2/never", "w2").ok());

  auto flag = open_ime_session(sessions, "w1/s1", "w1");
  ASSERT_TRUE(flag.ok());
  close_ime_sessions(sessions, {"w1/s1"});
  EXPECT_TRUE((*flag)->load());  // a close is seen through the shared flag at once
  // The close kept "w1/s1" listed, and "w2/never" came on top of the earlier four.
  EXPECT_EQ(ime_session_entries(sessions, std::nullopt).size(), 5u);
}

}  // namespace
}  // namespace vornale
