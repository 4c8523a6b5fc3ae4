/*
 * Tests how a page's JSON request becomes a window configuration, how a window's URL is reduced to
 * a path inside the application, and what the generated application context holds. Bad requests
 * come back as failed results and are not repaired. The context test pins exact values, so a new
 * version, title or window size has to be entered here too.
 */
#include "shell/app_context.hpp"
#include "shell/window_config.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

using nlohmann::json;

TEST(WindowConfig, ReadsAPageRequest) {
  auto w = window_config_from_json(json{{"label", "cloud-control-127-0-0-2-30000"},
                                        {"url", "index.html#/control"},
                                        {"width", 420},
                                        {"height", 760},
                                        {"minWidth", 200},
                                        {"center", true},
                                        {"visible", false},
                                        {"backgroundColor", "#10203040"}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->label, "cloud-control-127-0-0-2-30000");
  EXPECT_EQ(w->width, 420);
  EXPECT_EQ(w->min_width, 200);
  // A minimum that wasn't sent stays unset and doesn't become zero; width and height are
  // independent here.
  EXPECT_FALSE(w->min_height.has_value());
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->visible);
  // The hex digits are read in pairs, in the order written.
  EXPECT_EQ(*w->background, (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 0x40}));
}

TEST(WindowConfig, RefusesBadRequests) {
  const json BAD[] = {
      json::array(),
      json{{"url", "x"}},
      json{{"label", "bad label"}},
      json{{"label", "a'b"}},
      json{{"label", "ok"}, {"width", "wide"}},
      json{{"label", "ok"}, {"width", -1}},
      json{{"label", "ok"}, {"visible", 1}},
      json{{"label", "ok"}, {"backgroundColor", "#12"}},
      json{{"label", "ok"}, {"backgroundColor", {1, 2, 300}}},
      json{{"label", "ok"}, {"x", 1e300}, {"y", 0}},
      json{{"label", "ok"}, {"x", 0}, {"y", -1e12}},
      json{{"label", "ok"}, {"minWidth", 1e10}},
      json{{"label", "ok"}, {"minHeight", -5}},
  };
  // From the fifth entry on the label is valid, so the refusal must come from the other field: a
  // width that is text or negative, a number in place of a bool, a colour that is too short or has
  // a part above 255, or a position or size far out of range.
  for (const auto& r : BAD) {
    SCOPED_TRACE(r.dump());
    EXPECT_FALSE(window_config_from_json(r).ok());
  }
}

TEST(WindowConfig, PagesStayInTheApplicationsOrigin) {
  const std::string origin(APP_ORIGIN);
  EXPECT_EQ(*window_page_path("index.html#/control?x=a:b", origin), "index.html#/control?x=a:b");
  EXPECT_EQ(*window_page_path("/index.html", origin), "index.html");
  // An empty URL falls back to the start page, and the results carry no leading slash.
  EXPECT_EQ(*window_page_path("", origin), "index.html");
  EXPECT_EQ(*window_page_path("vornale://localhost/index.html#/a", origin), "index.html#/a");
  // //evil/x begins with a slash like /index.html but names another host, so it must not be taken
  // for a path.
  for (const char* bad : {"https://example.com/", "javascript:alert(1)", "//evil/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(window_page_path(bad, origin).ok());
  }
}

TEST(AppContext, HoldsTheIdentityWindowAndGrant) {
  const AppContext c = generated_context(embedded_assets());
  EXPECT_EQ(c.package.version, "0.1.7");
  EXPECT_EQ(c.package.identifier, "com.vornale.console");
  EXPECT_EQ(c.package.product_name, "Vornale");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Vornale控制台");
  EXPECT_EQ(c.windows[0].width, 1440);
  EXPECT_EQ(c.windows[0].height, 900);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  EXPECT_TRUE(c.updater.endpoints.empty());
  EXPECT_FALSE(c.updater.allow_plain_transport);
  // Compared by address: the context points at the shared grant and holds no copy of it.
  EXPECT_EQ(c.grant, &console_grant());
}

}  // namespace
}  // namespace vornale
