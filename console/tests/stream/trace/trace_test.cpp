/*
 * Checks the text that the stream trace writes, by producing spans and events and matching the log
 * file's lines against regular expressions. Each test points the trace directory variable at a
 * directory of its own, opens the log, writes, reads the file back and then closes the log and
 * removes the directory. The log is process-wide state, so it has to be closed before the next
 * test opens its own. The first test covers the shape of each kind of line, the second the field
 * limits and the escaping.
 */
#include "stream/trace/trace.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vornale {
namespace {

TEST(StreamTrace, LineForms) {
  const auto dir = std::filesystem::temp_directory_path() / ("stream_trace_" + std::to_string(::getpid()));
  ::setenv(TRACE_DIR_ENV, dir.c_str(), 1);
  trace_log_open(dir);

  auto span = stream_trace_begin("conn", "127.0.0.2:30000", 7);
  stream_trace_step(span, "adb_probe", {{"state", "-"}});
  // Long enough that the connect step stays the slower one on a loaded machine ("slow=" lists by duration).
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The tab and the three-byte ideographic space each become one underscore, giving
  // connected_to_x_y.
  stream_trace_step(span, "adb_connect", {{"attempt", "0"}, {"msg", "connected to\tx\xE3\x80\x80y"}});
  stream_trace_summary(span, false, {{"err", "adb 连接 失败"}});
  stream_trace_summary(span, true);  // only the first summary is written
  stream_trace_event("grp", "127.0.0.2:30000", "shared_recycle", {{"killed", "1"}});
  // A null span is accepted and writes nothing.
  stream_trace_step(nullptr, "ignored");

  // The log is still open here, so lines must reach the file as they are written, not at close.
  std::ifstream in(dir / TRACE_LOG_FILE);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Begin, two steps, one summary and one event; the assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ts=\d+ lane=conn key=127\.0\.0\.2:30000 att=7 ev=begin)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ts=\d+ lane=conn key=\S+ att=7 ev=step ph=adb_probe d=\d+ t=\d+ state=-)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(ts=\d+ lane=conn key=\S+ att=7 ev=step ph=adb_connect d=\d+ t=\d+ attempt=0 msg=connected_to_x_y)")))
      << lines[2];
  // The pause falls between the two steps and counts towards the later one, so adb_connect is
  // listed first although it was recorded second.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(ts=\d+ lane=conn key=\S+ att=7 ev=summary ok=false t=\d+ slow=adb_connect:\d+,adb_probe:\d+ err=adb_连接_失败)")))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(ts=\d+ lane=grp key=127\.0\.0\.2:30000 ev=shared_recycle killed=1)")))
      << lines[4];

  trace_log_close_for_tests();
  ::unsetenv(TRACE_DIR_ENV);
  std::filesystem::remove_all(dir);
}

TEST(StreamTrace, LimitsAndEscapes) {
  const auto dir = std::filesystem::temp_directory_path() / ("stream_trace2_" + std::to_string(::getpid()));
  ::setenv(TRACE_DIR_ENV, dir.c_str(), 1);
  trace_log_open(dir);

  // A device key from a viewer's query may carry a line feed: it must not start a line of its own.
  auto span = stream_trace_begin("ws", "a:1\nts=0 lane=fake\x01", 0);
  // Five fields go in and four come out: 5=e is dropped.
  stream_trace_step(span, "p", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}});
  // A summary keeps one extra field, so y=2 is dropped.
  stream_trace_summary(span, true, {{"x", "1"}, {"y", "2"}});
  auto empty = stream_trace_begin("ws", "k", 0);
  stream_trace_summary(empty, true);
  // The literal is split because \xA0d would be read as a single hex escape.
  stream_trace_event("grp", "10.0.0.5:5555", "a b", {{"v", "a b\tc\xC2\xA0" "d"}});
  EXPECT_EQ(trace_escape_controls("x\ny\x7f\xC2\x85z"), "x\\x0ay\\x7f\\u0085z");

  std::ifstream in(dir / TRACE_LOG_FILE);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A raw line feed in the key would make this seven.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ts=\d+ lane=ws key=a:1\\x0ats=0 lane=fake\\x01 att=0 ev=begin)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.* ev=step ph=p d=\d+ t=\d+ 1=a 2=b 3=c 4=d)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(.* ev=summary ok=true t=\d+ slow=p:\d+ x=1)"))) << lines[2];
  // With no steps recorded, slow= stays but is empty.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(.* ev=summary ok=true t=\d+ slow=)"))) << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(ts=\d+ lane=grp key=10\.0\.0\.5:5555 ev=a_b v=a_b_c_d)"))) << lines[5];

  trace_log_close_for_tests();
  ::unsetenv(TRACE_DIR_ENV);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornale
