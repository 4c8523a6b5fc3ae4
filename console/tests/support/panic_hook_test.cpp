#include "support/panic_hook.hpp"
#include "support/trace_log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;

TEST(PanicHook, MessageIsKeptOnOneLine) {
  EXPECT_EQ(panic_line("src/a.cpp:12", "bad thing\there now"), "panic loc=src/a.cpp:12 msg=bad_thing_here_now");
  // Unicode whitespace too: NEL, NBSP, ideographic space, line separator; other text untouched.
  EXPECT_EQ(panic_message_one_line("a\u0085b\u00a0c\u3000d\u2028e\r\nf 中文"), "a_b_c_d_e__f_中文");
  EXPECT_EQ(panic_message_one_line("\xff\xfe x"), "\xff\xfe_x");  // invalid bytes pass through
}

// Fixed: the death test runs in a re-executed child with another pid.
fs::path death_dir() { return fs::temp_directory_path() / "vornale-panic-hook-test"; }

void panic_in_child(bool text_payload) {
  ::unsetenv(TRACE_DIR_ENV);
  trace_log_open(death_dir());
  install_panic_hook();
  // Escaping a thread ends the process through the terminate handler, as a crash of any worker would.
  std::thread([text_payload] {
    if (text_payload) throw Panic("disk full\tagain");
    throw 42;  // not a text: logged as "?"
  }).join();
}

std::string logged() {
  std::ifstream in(death_dir() / "logs" / TRACE_LOG_FILE);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PanicHookDeathTest, PanicIsRecordedBeforeTheDefaultReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::remove_all(death_dir());
  // The default report ("terminate called after throwing ...") must still follow our line.
  EXPECT_EXIT(panic_in_child(true), ::testing::KilledBySignal(SIGABRT),
              "panic loc=.*panic_hook_test.cpp:[0-9]+ msg=disk_full_again\nterminate called after throwing");
  EXPECT_NE(logged().find("msg=disk_full_again\n"), std::string::npos) << logged();
  // The abort that follows is the same panic: no second "panic loc=signal:0 msg=SIGABRT" record.
  EXPECT_EQ(logged().find("panic "), logged().rfind("panic ")) << logged();

  EXPECT_EXIT(panic_in_child(false), ::testing::KilledBySignal(SIGABRT), "panic loc=\\? msg=\\?\n");
  fs::remove_all(death_dir());
}

}  // namespace
}  // namespace vornale
