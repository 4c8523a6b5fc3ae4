/*
 * Checks two decisions: what a top-level navigation to a URL gets (stay in the window, open
 * outside, or be refused) and how many reloads a budget allows within a minute. The navigation
 * tests pass the URL and the application's origin as plain strings, so they need no window. The
 * budget test hands in each time point itself and doesn't wait for real time to pass.
 */
#include "shell/navigation_policy.hpp"
#include "shell/reload_budget.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(NavigationPolicy, OnlyTheApplicationOriginStaysInTheWindow) {
  const std::string app = "vornale://localhost";
  struct Case {
    const char* url;
    NavigationVerdict want;
  } cases[] = {
      {"vornale://localhost/index.html#/control", NavigationVerdict::STAY},
      {"vornale://localhost", NavigationVerdict::STAY},
      {"vornale://localhost.evil/index.html", NavigationVerdict::REFUSE},
      {"vornale://other/index.html", NavigationVerdict::REFUSE},
      {"http://127.0.0.1:8080/page", NavigationVerdict::OPEN_EXTERNALLY},
      {"HTTPS://example.test/", NavigationVerdict::OPEN_EXTERNALLY},
      {"mailto:a@b.test", NavigationVerdict::OPEN_EXTERNALLY},
      {"tel:+861234", NavigationVerdict::OPEN_EXTERNALLY},
      {"file:///etc/passwd", NavigationVerdict::REFUSE},
      {"asset://localhost/%2Ftmp%2Fa.html", NavigationVerdict::REFUSE},
      {"data:text/html,hi", NavigationVerdict::REFUSE},
      {"about:blank", NavigationVerdict::REFUSE},
      {"", NavigationVerdict::REFUSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(top_level_navigation_verdict(c.url, app), c.want);
  }
  // The port is part of the origin: an http page stays only because its host and port both match
  // the application's.
  EXPECT_EQ(top_level_navigation_verdict("http://127.0.0.1:1420/index.html", "http://127.0.0.1:1420"),
            NavigationVerdict::STAY);
}

TEST(NavigationPolicy, HostsAreComparedExactly) {
  EXPECT_TRUE(url_host_is("asset://localhost/%2Ftmp%2Fa.png", "localhost"));
  EXPECT_TRUE(url_host_is("asset://localhost", "localhost"));
  // A port, user info, a longer host, an empty host or a missing // each keep the host from being
  // exactly localhost.
  for (const char* url : {"asset://other-host/%2Ftmp", "asset://localhost:80/x", "asset://user@localhost/x",
                          "asset://LOCALHOST.evil/x", "asset:///tmp/x", "asset:localhost/x", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(url_host_is(url, "localhost"));
  }
  EXPECT_EQ(origin_of("vornale://localhost/a?b#c"), "vornale://localhost");
  EXPECT_EQ(origin_of("vornale://localhost?x"), "vornale://localhost");
  EXPECT_EQ(origin_of("mailto:x"), "");
}

TEST(ReloadBudget, AFewReloadsAMinuteThenNone) {
  using namespace std::chrono_literals;
  ReloadBudget budget;
  const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.allow_reload(t0));
  EXPECT_TRUE(budget.allow_reload(t0 + 1s));
  EXPECT_TRUE(budget.allow_reload(t0 + 2s));
  EXPECT_FALSE(budget.allow_reload(t0 + 3s));  // the fourth end within the minute
  EXPECT_FALSE(budget.allow_reload(t0 + 59s));
  EXPECT_TRUE(budget.allow_reload(t0 + 61s));  // a new minute starts a new count
  // Only the end at 61 s is counted, because the new minute dropped the earlier ones.
  EXPECT_EQ(budget.ends(), 1);
}

}  // namespace
}  // namespace vornale
