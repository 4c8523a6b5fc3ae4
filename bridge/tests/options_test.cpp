/*
 * Feeds command lines to parse_options and compares the resulting options and ignored words with a
 * table. The pid is passed in as a plain number, so the default scid is the same on each run. A
 * second test checks the range of that default and the text form of a scid.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace zqw {
namespace {

TEST(BridgeOptions, TableOfCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string jar;
    std::uint64_t warm;
    std::uint32_t scid;
    std::uint16_t video, control;
    std::vector<std::string> ignored;
  };
  const std::string jar = "/data/local/tmp/scrcpy-server.jar";
  // Must use the same pid as the parse_options call below, because rows without --scid expect the
  // scid derived from it.
  const std::uint32_t pid_scid = default_scid(0x1234);  // 0x1235
  // A bad --warm or port value keeps the default: 70000 does not fit 16 bits, so video stays
  // 27183. An unparsable --scid gives 1, not the pid's default.
  const std::vector<Case> cases = {
      {"defaults", {}, jar, 60, pid_scid, 27183, 27184, {}},
      {"all set", {"--jar", "/x.jar", "--warm", "5", "--scid", "0x1a2b", "--video", "1", "--control", "2"},
       "/x.jar", 5, 0x1a2b, 1, 2, {}},
      {"hex upper case", {"--scid", "ABCDEF"}, jar, 60, 0xabcdef, 27183, 27184, {}},
      {"hex without prefix, plus", {"--scid", "+ff"}, jar, 60, 0xff, 27183, 27184, {}},
      {"scid does not parse", {"--scid", "zz"}, jar, 60, 1, 27183, 27184, {}},
      {"scid masked", {"--scid", "ffffffff"}, jar, 60, 0x7fffffff, 27183, 27184, {}},
      {"warm plus", {"--warm", "+30"}, jar, 30, pid_scid, 27183, 27184, {}},
      {"warm word", {"--warm", "abc"}, jar, 60, pid_scid, 27183, 27184, {}},
      {"warm negative", {"--warm", "-5"}, jar, 60, pid_scid, 27183, 27184, {}},
      {"warm zero", {"--warm", "0"}, jar, 0, pid_scid, 27183, 27184, {}},
      {"port too large", {"--video", "70000", "--control", "+9"}, jar, 60, pid_scid, 27183, 9, {}},
      {"option last", {"--video"}, jar, 60, pid_scid, 27183, 27184, {}},
      {"unknown skipped", {"--verbose", "--warm", "7", "x"}, jar, 7, pid_scid, 27183, 27184, {"--verbose", "x"}},
      {"jar not utf-8", {"--jar", "/a\xff.jar"}, jar, 60, pid_scid, 27183, 27184, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse_options(c.args, 0x1234);
    EXPECT_EQ(p.options.jar, c.jar);
    EXPECT_EQ(p.options.warm_seconds, c.warm);
    EXPECT_EQ(p.options.scid, c.scid);
    EXPECT_EQ(p.options.video_port, c.video);
    EXPECT_EQ(p.options.control_port, c.control);
    EXPECT_EQ(p.ignored, c.ignored);
  }
}

TEST(BridgeOptions, DefaultScidIsOddAndFits31Bits) {
  // 0 and 2 are even, so the low bit must be set; 0xffffffff exceeds 31 bits, so the top must be
  // masked off.
  for (const long pid : {0L, 1L, 2L, 0x7fffffffL, 0xffffffffL, 123456L}) {
    const auto scid = default_scid(pid);
    EXPECT_EQ(scid & 1U, 1U);
    EXPECT_LE(scid, 0x7fffffffU);
  }
  EXPECT_EQ(scid_text(0x1a2b), "00001a2b");
}

}  // namespace
}  // namespace zqw
