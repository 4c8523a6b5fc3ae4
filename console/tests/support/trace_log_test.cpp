#include "support/trace_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(TRACE_DIR_ENV);
    root_ = fs::temp_directory_path() / ("trace-log-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    fs::remove_all(root_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(TraceLogTest, LogAtTheLimitIsKeptOneByteMoreIsStartedAnew) {
  const fs::path log = root_ / "logs" / TRACE_LOG_FILE;
  struct Case {
    std::uintmax_t size;
    std::uintmax_t after;
  };
  for (const Case c : {Case{TRACE_LOG_MAX_BYTES, TRACE_LOG_MAX_BYTES + 5}, Case{TRACE_LOG_MAX_BYTES + 1, 5}}) {
    SCOPED_TRACE(c.size);
    fs::create_directories(log.parent_path());
    std::ofstream(log).close();
    fs::resize_file(log, c.size);
    trace_log_open(root_);
    trace_log_line("ts=1");
    EXPECT_EQ(fs::file_size(log), c.after);
    // While running, a log over the limit is rolled over to stream-trace.log.1 before the next line, which
    // starts a new log; nothing of the old one is lost.
    const fs::path rolled = log.parent_path() / "stream-trace.log.1";
    trace_log_line("ts=2");
    if (c.after > TRACE_LOG_MAX_BYTES) {
      EXPECT_EQ(read(log), "ts=2\n");
      ASSERT_TRUE(fs::exists(rolled));
      EXPECT_EQ(fs::file_size(rolled), c.after);
      EXPECT_TRUE(read(rolled).ends_with("ts=1\n"));
    } else {
      EXPECT_EQ(fs::file_size(log), c.after + 5);
      EXPECT_FALSE(fs::exists(rolled));
    }
    trace_log_close_for_tests();
    fs::remove(log);
    fs::remove(rolled);
  }
}

TEST_F(TraceLogTest, ALaterRolloverReplacesTheEarlierOne) {
  const fs::path log = root_ / "logs" / TRACE_LOG_FILE;
  const fs::path rolled = log.parent_path() / "stream-trace.log.1";
  trace_log_open(root_);
  // The lines go to standard error too: 8 MiB of them are kept out of the test's output.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  const std::string line(64 * 1024 - 1, 'a');  // 64 KiB with its line end
  for (int round = 0; round < 2; ++round) {
    for (std::uintmax_t i = 0; i <= TRACE_LOG_MAX_BYTES / (64 * 1024); ++i) trace_log_line(line);
    trace_log_line("after-" + std::to_string(round));
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(null);
  // The second rollover moved the log that began with "after-0" aside, in place of the first one.
  EXPECT_TRUE(read(log).ends_with("after-1\n"));
  EXPECT_TRUE(read(rolled).starts_with("after-0\n"));
  EXPECT_GT(fs::file_size(rolled), TRACE_LOG_MAX_BYTES);
}

// A process out of descriptors: no open succeeds until the limit is given back. Unlike a read-only folder, this
// holds for root too.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(TraceLogTest, ARolloverWhoseNewLogCannotBeOpenedKeepsTheFullLog) {
  const fs::path log = root_ / "logs" / TRACE_LOG_FILE;
  const fs::path rolled = log.parent_path() / TRACE_LOG_ROLLED_FILE;
  fs::create_directories(log.parent_path());
  std::ofstream(log).close();
  fs::resize_file(log, TRACE_LOG_MAX_BYTES);
  trace_log_open(root_);
  trace_log_line("ts=1");  // now past the limit: the next line rolls the log over
  {
    DescriptorsExhausted no_open;
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    trace_log_line("ts=2");
  }
  // The log stayed under its name, whole, and took the line.
  EXPECT_FALSE(fs::exists(rolled));
  ASSERT_EQ(fs::file_size(log), TRACE_LOG_MAX_BYTES + 10);
  EXPECT_TRUE(read(log).ends_with("ts=1\nts=2\n"));
  // With descriptors to spare, the next line rolls it over after all.
  trace_log_line("ts=3");
  EXPECT_EQ(read(log), "ts=3\n");
  ASSERT_EQ(fs::file_size(rolled), TRACE_LOG_MAX_BYTES + 10);
  EXPECT_TRUE(read(rolled).ends_with("ts=1\nts=2\n"));
}

TEST_F(TraceLogTest, LinesAreAppendedWithOneLineEndEach) {
  trace_log_open(root_);
  EXPECT_EQ(trace_log_path(), root_ / "logs" / TRACE_LOG_FILE);
  trace_log_line("ts=1 lane=x key=a ev=begin");
  trace_log_line("");
  trace_log_open(root_);  // reopening appends, never truncates
  trace_log_line("adb_stop_for_swap reason=app-exit hard=false");
  EXPECT_EQ(read(trace_log_path()), "ts=1 lane=x key=a ev=begin\n\nadb_stop_for_swap reason=app-exit hard=false\n");
}

TEST_F(TraceLogTest, EnvironmentFolderWinsAndUncreatableFolderLeavesTheLogClosed) {
  ::setenv(TRACE_DIR_ENV, (root_ / "custom" / "deep").c_str(), 1);
  trace_log_open(root_);
  trace_log_line("x");
  EXPECT_EQ(read(root_ / "custom" / "deep" / TRACE_LOG_FILE), "x\n");
  trace_log_close_for_tests();

  std::ofstream(root_ / "file") << "not a folder";
  ::setenv(TRACE_DIR_ENV, (root_ / "file" / "logs").c_str(), 1);
  trace_log_open(root_);
  EXPECT_TRUE(trace_log_path().empty());
  testing::internal::CaptureStderr();
  trace_log_line("still on stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still on stderr\n");

  ::unsetenv(TRACE_DIR_ENV);
  trace_log_open(std::nullopt);  // no application-data folder: stays closed
  EXPECT_TRUE(trace_log_path().empty());
}

TEST_F(TraceLogTest, ConcurrentWritersNeverMixLines) {
  trace_log_open(root_);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) trace_log_line("thread=" + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::istringstream in(read(trace_log_path()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const char c = line.back();
    EXPECT_EQ(line, "thread=" + std::to_string(c - 'a') + " " + std::string(300, c));
  }
  EXPECT_EQ(count, 1600);
}

}  // namespace
}  // namespace vornale
