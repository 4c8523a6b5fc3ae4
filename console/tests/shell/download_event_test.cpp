/*
 * Pins the event name and the two JSON payloads that tell a page how its download ended.
 */
#include "shell/download_event.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

// Payloads are compared as parsed JSON, so key order is free but an extra key fails: success
// carries "path" and no "error", failure the reverse.
TEST(DownloadEvent, PayloadsThePageMatchesAndReads) {
  EXPECT_EQ(std::string(DOWNLOAD_ENDED_EVENT), "download-ended");
  EXPECT_EQ(download_saved_payload("blob:app://localhost/4f1c", "b1-screenshot.jpg", "/home/u/Downloads/b1-screenshot.jpg"),
            nlohmann::json::parse(R"({"url": "blob:app://localhost/4f1c", "name": "b1-screenshot.jpg", "ok": true,
                                      "path": "/home/u/Downloads/b1-screenshot.jpg"})"));
  EXPECT_EQ(download_failed_payload("blob:app://localhost/4f1c", "b1-screenshot.jpg", "Not a directory"),
            nlohmann::json::parse(R"({"url": "blob:app://localhost/4f1c", "name": "b1-screenshot.jpg", "ok": false,
                                      "error": "Not a directory"})"));
}

}  // namespace
}  // namespace vornale
