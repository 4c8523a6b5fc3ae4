// The pure parts of keyboard input: ids, query kinds, broadcast answers, chunks, base64, version codes.
#include "ime/ime_adb_request.hpp"
#include "ime/ime_broadcast.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_input.hpp"
#include "ime/ime_queries.hpp"
#include "ime/ime_text.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(ImeIdentity, SafeIdsAndOwnService) {
  struct Case {
    const char* id;
    bool safe;
  };
  const Case CASES[] = {
      {"com.android.inputmethod.latin/.LatinIME", true},
      {"com.x_y/.Outer$Inner_2", true},
      {"/com.x", false},
      {"com.x/", false},
      {"com.x.Latin", false},
      {"com.x/.Latin IME", false},
      {"com.x/.Lätin", false},
      {"com.x/.L'x", false},
      {" com.x/.Latin", false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_ime_id(c.id), c.safe);
  }
  EXPECT_TRUE(is_own_ime_service(" com.vornale.adbime/.AdbImeService\n"));
  EXPECT_FALSE(is_own_ime_service("com.vornale.adbime/.AdbImeServiceX"));
  EXPECT_EQ(shell_quoted_ime_id("com.x/.Outer$Inner"), "'com.x/.Outer$Inner'");
  EXPECT_EQ(trim_unicode_space("\u3000 a b\r\n\u00a0"), "a b");
  EXPECT_EQ(trimmed_lines("a\r\n b \r\nxa/.B inside\n"), (std::vector<std::string>{"a", "b", "xa/.B inside"}));
}

TEST(ImeQueryKinds, QueriesAreTheFourPrefixes) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> CASES[] = {
      {{"shell", "ime", "list", "-a", "-s"}, true},
      {{"shell", "ime list -s"}, true},
      {{"shell", "settings get secure default_input_method"}, true},
      {{"shell", "dumpsys package com.vornale.adbime 2>&1 | sed -n '/x/p'"}, true},
      {{"shell", "pm", "path", "com.vornale.adbime"}, true},
      {{"shell", "ime enable x/.y"}, false},
      {{"shell", "ime set x/.y"}, false},
      {{"shell", "ime disable x/.y"}, false},
      {{"install", "-r", "-d", "/tmp/vornale-ime.apk"}, false},
      {{"shell", "am", "broadcast"}, false},
  };
  for (const auto& [args, read_only] : CASES) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(is_read_only_ime_query(args), read_only);
  }
  EXPECT_EQ(adb_request_failed_text(1), "ADB 请求失败（退出码 Some(1)），修改结果未知，请勿自动重发");
  EXPECT_EQ(adb_request_failed_text(-1), "ADB 请求失败（退出码 None），修改结果未知，请勿自动重发");
}

TEST(ImeBroadcast, AnswersAreReadFromTheDataOnly) {
  struct Case {
    const char* output;
    const char* accepted;  // null: fails with `error`
    const char* error;
  };
  const Case CASES[] = {
      {"Broadcasting: Intent {}\nBroadcast completed: result=-1, data=\"OK accepted len=3\"", "OK accepted len=3", ""},
      {"Broadcast completed: result=-1, data=\"OK key 66\"", "OK key 66", ""},
      {"Broadcast completed: result=-1, data=\"OK key \"", "OK key ", ""},
      {"Broadcast completed: result=-1, data=\"OK clear accepted", "OK clear accepted", ""},
      {"Broadcast completed: result=0", nullptr, "结果未知：设备未确认接受输入，请先检查画面"},
      {"Broadcasting: Intent {}", nullptr, "结果未知：没有收到设备回执，未自动重发"},
      {"Broadcast completed: result=-1, data=\"no InputConnection\"", nullptr, "no-editor：先点云机输入框"},
      {"Broadcast completed: result=-1, data=\"ime-service-not-running\"", nullptr, "ime-service-not-running：输入法尚未就绪"},
      {"Broadcast completed: result=-1, data=\"editor-rejected\"", nullptr, "editor-rejected：输入框未接受输入"},
      {"no-editor Broadcast completed: result=-1, data=\"OK\"", nullptr, "结果未知：设备未确认接受输入，请先检查画面"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.output);
    auto r = parse_ime_broadcast_result(c.output);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.accepted);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ImeBroadcast, ChunksCountCodePoints) {
  std::string emoji_at_2000(1999 * 3, '\0');
  emoji_at_2000.clear();
  for (int i = 0; i < 1999; ++i) emoji_at_2000 += "你";
  emoji_at_2000 += "😀";
  emoji_at_2000 += "好";
  const auto chunks = split_ime_chunks(emoji_at_2000);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[0].ends_with("😀"));
  EXPECT_EQ(chunks[1], "好");
  EXPECT_EQ(split_ime_chunks(std::string(2000, 'a')).size(), 1u);
  EXPECT_EQ(split_ime_chunks(std::string(4000, 'a')).size(), 2u);
  EXPECT_TRUE(split_ime_chunks("").empty());
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("你好"), "5L2g5aW9");
}

TEST(ImeQueries, VersionCodes) {
  struct Case {
    const char* output;
    std::optional<std::uint64_t> version;
    const char* error;  // non-empty: fails
  };
  const Case CASES[] = {
      {"    versionCode=2 minSdk=21\n    versionCode=1 minSdk=21", 2, ""},
      {"versionCode=+7 minSdk=21", 7, ""},
      {"versionCode=-1 x\nUnable to find package: p", std::nullopt, ""},
      {"versionCode= 3\nUnknown package: p", std::nullopt, ""},
      {"versionCode= 3", std::nullopt, "输入法版本状态未知，未更改设备"},
      {"", std::nullopt, "输入法版本状态未知，未更改设备"},
      {"Permission Denial: x\nversionCode=2 y", std::nullopt, "无法查询输入法版本"},
      {"java.lang.SecurityException", std::nullopt, "无法查询输入法版本"},
      {"versionCode=99999999999999999999999", std::nullopt, "输入法版本状态未知，未更改设备"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.output);
    auto r = parse_ime_version(c.output);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.version);
    }
  }
}

TEST(ImeInput, KeyLimits) {
  EXPECT_TRUE(is_valid_ime_key(288, 1));
  EXPECT_TRUE(is_valid_ime_key(0, 0));
  EXPECT_FALSE(is_valid_ime_key(289, 0));
  EXPECT_FALSE(is_valid_ime_key(-1, 0));
  EXPECT_FALSE(is_valid_ime_key(3, 2));
  EXPECT_FALSE(is_valid_ime_key(3, -1));
}

TEST(ImeQueries, StatusObject) {
  const Json j = ime_status_json(ImeStatus{false, false, "", std::nullopt}, std::string());
  EXPECT_EQ(j.dump(),
            R"({"active":false,"current":"","enabled":false,"imeId":"com.vornale.adbime/.AdbImeService",)"
            R"("installed":false,"previous":"","version":null})");
}

}  // namespace
}  // namespace vornale
