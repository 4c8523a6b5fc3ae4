#pragma once
// For the relay tests: sessions fed by hand (no device behind them) and the trace log in a folder of the
// test's own, read back line by line.
#include "stream/session/session_manager.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vornale::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A registry whose sessions only wait to be closed; closed again at the end of the test.
struct HandFedSessions {
  std::shared_ptr<SessionManager> manager =
      SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);

  ~HandFedSessions() {
    for (const auto& j : manager->list_stream_sessions()) {
      if (auto s = manager->remove_session(j["device"].get<std::string>())) request_session_close(*s);
    }
  }
  DeviceSessionPtr open(const std::string& key, std::uint32_t width = 0, std::uint32_t height = 0) {
    const auto colon = key.rfind(':');
    auto s = manager->get_or_create_session(key.substr(0, colon), key.substr(colon + 1), StreamOptions{}, std::nullopt);
    auto meta = s->metadata.lock_anyway();
    meta->width = width;
    meta->height = height;
    return s;
  }
};

// The stream trace log of this process, opened in a fresh folder.
class TraceCapture {
 public:
  TraceCapture() : dir_(std::filesystem::temp_directory_path() / ("relay_trace_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    ::setenv(TRACE_DIR_ENV, dir_.c_str(), 1);
    trace_log_open(dir_);
  }
  ~TraceCapture() {
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    std::filesystem::remove_all(dir_);
  }
  // Lines that contain every one of the parts.
  std::vector<std::string> lines_with(const std::vector<std::string>& parts) const {
    return testing::trace_lines_with(dir_ / TRACE_LOG_FILE, parts);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vornale::test
