/*
 * Runs real programs, mostly small shell scripts, to check how children are started, drained,
 * timed out and killed. The same ground is covered through the blocking call, its awaitable form
 * and a blocking job on a pool whose awaiter can be cancelled. A script that leaves or becomes a
 * long sleeper writes that pid to a PidFile, and the test then waits for the process to vanish or
 * kills it itself. Time limits far below the sleeper's 30 seconds tell a kill from a plain wait.
 * The awaitable tests go through run_on, which drives one io_context until the result is there.
 */
#include "support/child_process.hpp"

#include "support/blocking_job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace vornale {
namespace {

using namespace std::chrono_literals;

// Runs the text as `/bin/sh -c script`. The last two members of Command, the extra environment and
// the working folder, stay empty and can be filled in afterwards.
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(RunCommandWithTimeout, NonZeroExitIsAnOutputNotAnError) {
  auto r = run_command_with_timeout(sh("echo out; echo err >&2; exit 1"), 5s, "sh");
  // ok() says that the child ran to its end, not that it succeeded; its exit status has to be read
  // from exit_code.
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
  // The message gives whole milliseconds, cut and not rounded: 1500500us is 1500.5 ms and prints
  // as 1500ms. A zero timeout is a deadline that has already passed, not "no limit".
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
  // Three checks in one script: the variable, the folder, and a cat that would sit there until the
  // deadline if its input were left open without data.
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

TEST(RunCommandWithTimeout, StartFailuresAreErrorsAndLeaveNoChild) {
  // The pid in the name keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("child_start_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "#!/bin/sh\necho no\n";  // not executable
  struct Case {
    Command command;
    const char* message;
  };
  // A folder cannot be executed, which gives the same EACCES as the file without the execute bit.
  // In the last case the program exists and it is the working folder that fails, yet it is
  // reported as a start error too.
  const Case cases[] = {
      {Command{"/nonexistent/adb", {}, {}, {}}, "No such file or directory (os error 2)"},
      {Command{(dir / "plain").string(), {}, {}, {}}, "Permission denied (os error 13)"},
      {Command{dir.string(), {}, {}, {}}, "Permission denied (os error 13)"},
      {Command{"/bin/true", {}, {}, dir / "missing"}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.program);
    auto r = run_command_with_timeout(c.command, 5s, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::START_FAILED);
    EXPECT_EQ(r.error().message, c.message);
    // Cleared so that the ECHILD checked below comes from this waitpid. With -1 it covers any
    // child, running or zombie, so no other test may leave one behind in this process.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child that could not exec was reaped
    EXPECT_EQ(errno, ECHILD);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunCommandWithTimeout, BareProgramNamesAreLookedUpOnThisProcessPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("child_path_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // "probe" is not executable in a/ but is in b/; "locked" is only there, not executable.
  std::ofstream(dir / "a" / "probe") << "#!/bin/sh\necho from-a\n";
  std::ofstream(dir / "b" / "probe") << "#!/bin/sh\necho from-b \"$1\"\n";
  std::ofstream(dir / "a" / "locked") << "#!/bin/sh\necho locked\n";
  // Only b/probe becomes executable, so the search has to pass over a/probe instead of stopping at
  // the first name that matches.
  std::filesystem::permissions(dir / "b" / "probe", std::filesystem::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string() + ":/usr/bin:/bin").c_str(), 1);
  // Each case sets one of out and message and leaves the other null, which selects the branch
  // below.
  struct Case {
    const char* program;
    const char* out;      // when it ran
    const char* message;  // when it could not start
  };
  // "probe" runs from b/ with "arg" as $1. "locked" is found but not runnable, so the answer is
  // EACCES, whereas a name found nowhere gives ENOENT.
  for (const Case c : {Case{"probe", "from-b arg\n", nullptr},
                       Case{"locked", nullptr, "Permission denied (os error 13)"},
                       Case{"no-such-program-anywhere", nullptr, "No such file or directory (os error 2)"},
                       Case{"", nullptr, "No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.program);
    // PATH given to the child alone does not change where the program is looked for.
    auto r = run_command_with_timeout(Command{c.program, {"arg"}, {{"PATH", "/nowhere"}}, {}}, 5s, "x");
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.output().out, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(RunCommandWithTimeout, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  // This thread blocks one signal and the process ignores another: neither reaches the child.
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  struct sigaction ignore {}, previous_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous_usr2);
  // Blocked and ignored signals survive exec, so the child is clean only if both are reset when it
  // starts. grep is run directly, without a shell, so /proc/self is the very process that was
  // started.
  auto r = run_command_with_timeout(Command{"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, {}}, 5s,
                                    "grep");
  ::sigaction(SIGUSR2, &previous_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  // Checked only after the mask and handler are restored, since a failing ASSERT leaves the test
  // at once.
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Both fields are hexadecimal bit sets with signal n at bit n-1. With SIGUSR1 as 10 and SIGUSR2
  // as 12, a leak would show as ...0200 in SigBlk or ...0800 in SigIgn.
  EXPECT_EQ(r.output().out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommandWithTimeout, CallerWithoutStandardStreamsStillGivesTheChildItsOwn) {
  // With 0 and 1 closed here, the output pipe itself gets those numbers.
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  // The child's set-up must not overwrite a pipe end that already sits at 0 or 1. read meets end
  // of file at once, so x stays empty and "[]" is printed.
  auto r = run_command_with_timeout(sh("read x; echo \"[$x]\"; echo e >&2"), 5s, "sh");
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.output().out, "[]\n");
  EXPECT_EQ(r.output().err, "e\n");
}

TEST(RunCommandWithTimeout, ManyThreadsStartChildrenAtOnce) {
  // Each child starts on its thread's own stack: every one must get its own arguments and its own pipes.
  constexpr int THREADS = 64;
  // Sized before the threads start and written one slot per thread, so it needs no lock.
  std::vector<std::string> outs(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&outs, i] {
      auto r = run_command_with_timeout(Command{"/bin/echo", {"child", std::to_string(i)}, {}, {}}, 20s, "echo");
      // Storing the error text in the slot makes a failed start show its reason in the comparison
      // below.
      outs[i] = r.ok() ? r.output().out : r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(outs[i], "child " + std::to_string(i) + "\n");
}

// A file where a test's shell writes the pid of a process it left in the background.
struct PidFile {
  // The pid separates test processes, and rand() separates several PidFiles within one process.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("child_pid_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
  ~PidFile() { std::filesystem::remove(path); }
  // Polls for up to about 2 seconds (200 tries of 10 ms), because the file may not exist yet or
  // may have been created by the shell but not written. Returns 0 when no pid turns up.
  pid_t read() const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(path);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
};

// Signal 0 delivers nothing and just tests whether the pid exists. A zombie still counts as
// existing, so the 2 seconds of polling also leave time for a killed orphan to be reaped.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCommandWithTimeout, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
  PidFile pid;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both output pipes and keeps them open for 30 seconds. The call
  // therefore has to finish on the shell's exit and not wait for end of file.
  auto r = run_command_with_timeout(sh("sleep 30 & echo $! > " + pid.path.string() + "; echo done"), 20s, "sh");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.output().out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(pid.read(), SIGKILL);
}

TEST(RunCommandWithTimeout, DeadlineEndsTheWholeGroupAndOnlyStandardStreamsAreInherited) {
  PidFile pid;
  // `wait` keeps the shell alive past the deadline. The sleep is the shell's child, not ours, so
  // it goes away early only if the whole process group is killed.
  auto r = run_command_with_timeout(sh("sleep 30 & echo $! > " + pid.path.string() + "; wait"), 300ms, "sh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::TIMED_OUT);
  EXPECT_TRUE(gone_soon(pid.read()));

  // Deliberately without close-on-exec, and far above 3, which `ls` itself takes for the folder it reads.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so the
  // descriptor would reach the child unless it is closed on the way.
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  auto fds = run_command_with_timeout(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}}, 5s, "ls");
  ::close(leaked);
  ASSERT_TRUE(fds.ok());
  // ls prints one name per line into a pipe, so the number followed by a newline would be the
  // leaked descriptor's entry.
  EXPECT_EQ(fds.output().out.find(std::to_string(leaked) + "\n"), std::string::npos) << fds.output().out;
}

TEST(RunCommandWithTimeout, OutputIsKeptWholeBeyondAPipe) {
  auto r = run_command_with_timeout(sh("head -c 3000000 /dev/zero"), 20s, "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output().out.size(), 3000000u);
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// co_spawn passes a default-made value along with an exception, so its result type must be
// default-constructible. The optional meets that for a T that is not.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs one task to its end on the calling thread. run() returns when the work is done, so get()
// does not block, and it rethrows what the task threw. restart() makes the stopped context usable
// for the next call.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, wrapped(std::move(task)), asio::use_future);
  io.run();
  io.restart();
  return std::move(*f.get());
}

TEST(AsyncRunCommand, AnswersLikeTheBlockingFormAndKillsAtTheDeadline) {
  asio::io_context io;
  auto ok = run_on(io, async_run_command(sh("echo out; echo err >&2; exit 3"), 5s, "sh"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.output().exit_code, 3);
  EXPECT_EQ(ok.output().out, "out\n");
  EXPECT_EQ(ok.output().err, "err\n");

  auto big = run_on(io, async_run_command(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 10s, "big"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.output().out.size() + big.output().err.size(), 600000u);

  PidFile pid;
  auto late = run_on(io, async_run_command(sh("sleep 30 & echo $! > " + pid.path.string() + "; wait"), 300ms, "late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "late 超时（300ms），子进程已终止");
  EXPECT_TRUE(gone_soon(pid.read()));

  const auto start = std::chrono::steady_clock::now();
  // Reuses the PidFile: `>` truncates it and the script ends after writing, so read() below sees
  // the new sleeper's pid and not the previous one.
  auto held = run_on(io, async_run_command(sh("sleep 30 & echo $! > " + pid.path.string() + "; echo x"), 20s, "held"));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.output().out, "x\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(pid.read(), SIGKILL);
}

TEST(AsyncRunCommand, CancelledAwaiterKillsTheChildAtOnce) {
  asio::io_context io;
  PidFile pid;
  const auto start = std::chrono::steady_clock::now();
  // The closure needs a name because its coroutine reaches the captures through it, so it has to
  // live until run_on returns.
  auto race = [&]() -> asio::awaitable<int> {
    // `exec` turns the shell into the sleep under the same pid, so $$ names the process that must
    // die. The 60 s limit is too far off to be what ends it.
    auto r = co_await (async_run_command(sh("echo $$ > " + pid.path.string() + "; exec sleep 30"), 60s, "sleeper") ||
                       sleep_for(200ms));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run_on(io, race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(gone_soon(pid.read()));
}

TEST(RunBlockingCancellable, DroppedAwaiterResumesAtOnceAndItsChildIsKilled) {
  asio::io_context io;
  PidFile pid;
  const auto start = std::chrono::steady_clock::now();
  auto race = [&]() -> asio::awaitable<int> {
    // Runs on a pool thread and blocks there, so it takes its own copy of the path instead of a
    // reference into the awaiting coroutine.
    auto job = [p = pid.path]() -> int {
      auto r = run_command_with_timeout(sh("echo $$ > " + p.string() + "; exec sleep 30"), 60s, "sleeper");
      return r.ok() ? 0 : static_cast<int>(r.error().kind);
    };
    auto r = co_await (run_blocking_cancellable(command_pool(), std::move(job)) || sleep_for(200ms));
    co_return static_cast<int>(r.index());
  };
  // Index 1 is the timer. The job's own return value is dropped with the lost race, so the kill is
  // proved by the pid disappearing.
  EXPECT_EQ(run_on(io, race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(gone_soon(pid.read()));

  // The same call without a race: the job runs to its end and its value comes back to the awaiter.
  auto value = [&]() -> asio::awaitable<int> {
    auto job = [] { return 42; };
    co_return co_await run_blocking_cancellable(command_pool(), std::move(job));
  };
  EXPECT_EQ(run_on(io, value()), 42);
}

}  // namespace
}  // namespace vornale
