#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vornale {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(RunCommandWithTimeout, NonZeroExitIsAnOutputNotAnError) {
  auto r = run_command_with_timeout(sh("echo out; echo err >&2; exit 1"), 5s, "sh");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output().exit_code, 1);
  EXPECT_EQ(r.output().out, "out\n");
  EXPECT_EQ(r.output().err, "err\n");
}

TEST(RunCommandWithTimeout, ChattyChildIsDrainedWhileItRuns) {
  // 200 KiB on each pipe is far beyond a pipe's capacity: a reader that waited for the exit would hang.
  auto r = run_command_with_timeout(sh("head -c 204800 /dev/zero; head -c 204800 /dev/zero >&2"), 10s, "chatty");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.output().exit_code, 0);
  EXPECT_EQ(r.output().out.size(), 204800u);
  EXPECT_EQ(r.output().err.size(), 204800u);
}

TEST(RunCommandWithTimeout, SleeperIsKilledAtItsDeadline) {
  struct Case {
    std::chrono::nanoseconds timeout;
    const char* text;
  };
  for (const Case c : {Case{1500ms, "adb connect 超时（1500ms），子进程已终止"},
                       Case{0ns, "adb connect 超时（0ms），子进程已终止"},
                       Case{1500500us, "adb connect 超时（1500ms），子进程已终止"}}) {
    SCOPED_TRACE(c.text);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_command_with_timeout(sh("sleep 30"), c.timeout, "adb connect");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::TIMED_OUT);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // killed, not waited for
  }
}

TEST(RunCommandWithTimeout, EnvironmentWorkingFolderAndNullStdin) {
  Command c = sh("printf '%s|' \"$PROBE\"; pwd; cat");
  c.env = {{"PROBE", "value"}};
  c.cwd = "/tmp";
  auto r = run_command_with_timeout(std::move(c), 5s, "env");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output().out, "value|/tmp\n");  // cat read the null device: nothing
}

TEST(RunCommandWithTimeout, MissingProgramIsAStartError) {
  auto r = run_command_with_timeout(Command{"/nonexistent/adb", {}, {}, {}}, 1s, "adb");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::START_FAILED);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(run_command_with_timeout(Command{"no-such-program-anywhere", {}, {}, {}}, 1s, "x").ok());
}

}  // namespace
}  // namespace vornale
