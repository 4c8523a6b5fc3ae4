// The adb request of keyboard input against a scripted stand-in adb: when a query is rerun after a
// reconnect, that a change never is, and how adb's answers become texts.
#include "ime/ime_adb_request.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Each call appends its arguments to calls.log; what it answers depends on the first word of `mode` and on
// whether it is the first "-s" call.
constexpr const char* FAKE_ADB = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
mode=$(cat "$dir/mode")
[ "$1" = connect ] && { echo "already connected to $2"; exit 0; }
n=$(grep -c '^-s' "$dir/calls.log")
case "$mode" in
  offline) echo "error: device offline" >&2; exit 1 ;;
  offline-once) [ "$n" = 1 ] && { echo "error: device offline" >&2; exit 1; }; echo " com.x/.Y "; exit 0 ;;
  notfound-text) echo "settings: not found"; exit 0 ;;
  stderr-only) echo "  only on stderr  " >&2; exit 0 ;;
  both-streams) echo out; echo err >&2; exit 0 ;;
  unauthorized) echo "error: device unauthorized." >&2; exit 1 ;;
  offline-unauthorized) echo "error: device offline, unauthorized" >&2; exit 1 ;;
  other) echo "Exception occurred" >&2; exit 3 ;;
  signal) kill -9 $$ ;;
  hang) sleep 30 ;;
esac
)";

class ImeAdbRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ime_fake_adb_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    adb_ = (dir_ / "adb").string();
    std::ofstream(adb_) << FAKE_ADB;
    ::chmod(adb_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void mode(const std::string& m) {
    std::ofstream(dir_ / "mode") << m;
    fs::remove(dir_ / "calls.log");
  }
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path dir_;
  std::string adb_;
  const std::string device_ = "127.0.0.9:30000";
  const std::vector<std::string> query_ = {"shell", "settings get secure default_input_method"};
  const std::vector<std::string> change_ = {"shell", "ime set com.x/.Y"};
};

TEST_F(ImeAdbRequest, QueriesAreRerunOnceAfterAReconnectAndChangesNever) {
  struct Case {
    const char* mode;
    bool query;
    const char* result;  // success text, or the failure when `ok` is false
    bool ok;
    std::size_t calls;
  };
  const Case CASES[] = {
      {"offline", true, "设备离线，输入未确认", false, 3},
      {"offline-once", true, "com.x/.Y", true, 3},
      {"notfound-text", true, "settings: not found", true, 3},
      {"offline", false, "设备离线，输入未确认", false, 1},
      {"stderr-only", false, "only on stderr", true, 1},
      {"both-streams", false, "out\nerr", true, 1},
      {"unauthorized", false, "设备尚未授权 ADB", false, 1},
      {"offline-unauthorized", false, "设备离线，输入未确认", false, 1},
      {"other", false, "ADB 请求失败（退出码 Some(3)），修改结果未知，请勿自动重发", false, 1},
      {"signal", false, "ADB 请求失败（退出码 None），修改结果未知，请勿自动重发", false, 1},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.mode) + (c.query ? " query" : " change"));
    mode(c.mode);
    auto r = ime_adb_request(adb_, device_, c.query ? query_ : change_, std::chrono::seconds(5));
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result);
    const auto log = calls();
    ASSERT_EQ(log.size(), c.calls);
    EXPECT_EQ(log[0], "-s " + device_ + " " + (c.query ? query_ : change_)[0] + " " + (c.query ? query_ : change_)[1]);
    if (c.calls == 3) {
      EXPECT_EQ(log[1], "connect " + device_);
    }
  }
}

TEST_F(ImeAdbRequest, AChangeThatRunsPastItsTimeOutIsUnknownAndNotRerun) {
  mode("hang");
  auto r = ime_adb_request(adb_, device_, change_, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "修改结果未知：ADB 请求未完成，未自动重发");
  EXPECT_EQ(calls().size(), 1u);
  mode("hang");
  auto q = ime_adb_request(adb_, device_, query_, std::chrono::seconds(1));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "ADB 输入法请求 超时（1000ms），子进程已终止");
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(ImeAdbRequest, AProgramThatCannotStartIsAnUnknownChange) {
  auto r = ime_adb_request((dir_ / "missing").string(), device_, change_, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "修改结果未知：ADB 请求未完成，未自动重发");
}

}  // namespace
}  // namespace vornale
