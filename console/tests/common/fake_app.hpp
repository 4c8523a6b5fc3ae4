/*
 * Lets commands run without a real window layer. Calls that would reach windows, the file manager
 * or the exit path are appended to lists, and the matching accessors hand the lists back to the
 * test. One mutex covers these lists, since commands may answer from other threads. A separate
 * helper prepares the process environment and has to run before the code that reads it.
 */
#pragma once
// An application handle for tests: a real state registry, a chosen application-data and resource folder,
// and a record of what was asked of the window layer.
#include "support/app_handle.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornale::test {

class FakeApp : public AppHandle {
 public:
  explicit FakeApp(std::optional<std::filesystem::path> app_data = std::nullopt,
                   std::optional<std::filesystem::path> resources = std::nullopt)
      : app_data_(std::move(app_data)), resources_(std::move(resources)) {}

  StateRegistry& states() override { return states_; }
  // Stored as name, blank, compact JSON. The addressed form puts the label and a colon in front,
  // so a test can tell a broadcast from an event sent to one window.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    events_.push_back(std::string(event) + " " + payload.dump());
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    events_.push_back(std::string(label) + ":" + std::string(event) + " " + payload.dump());
  }
  // Both folders default to nullopt, which plays an application whose folders cannot be
  // determined.
  std::optional<std::filesystem::path> app_data_dir() override { return app_data_; }
  std::optional<std::filesystem::path> resource_dir() override { return resources_; }
  Result<void> allow_asset_directory(const std::filesystem::path& dir) override {
    std::lock_guard l(m_);
    // With a refusal text set, the call fails with that text and the folder is not recorded.
    if (!refuse_assets_.empty()) return fail(refuse_assets_);
    allowed_.push_back(dir);
    return {};
  }
  void hide_window_buttons(std::string_view label) override {
    std::lock_guard l(m_);
    hidden_.emplace_back(label);
  }
  void request_exit(int code) override {
    std::lock_guard l(m_);
    exit_codes_.push_back(code);
  }
  // Labels are not checked against a list of known windows, so even an unheard-of one exists. A
  // closed label stays closed for the life of the fake.
  bool window_exists(std::string_view label) override {
    std::lock_guard l(m_);
    for (const auto& gone : closed_windows_) {
      if (gone == label) return false;
    }
    return true;
  }

  // Every label names an open window until it is closed here.
  void close_window(std::string label) {
    std::lock_guard l(m_);
    closed_windows_.push_back(std::move(label));
  }
  void reveal_in_file_manager(const std::string& path) override {
    std::lock_guard l(m_);
    revealed_.push_back(path);
  }
  // This and the accessors below return copies made under the lock, so the test can compare them
  // while commands go on recording.
  std::vector<std::string> revealed() {
    std::lock_guard l(m_);
    return revealed_;
  }
  std::vector<int> exit_codes() {
    std::lock_guard l(m_);
    return exit_codes_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(m_);
    return events_;
  }

  std::vector<std::filesystem::path> allowed() {
    std::lock_guard l(m_);
    return allowed_;
  }
  std::vector<std::string> hidden() {
    std::lock_guard l(m_);
    return hidden_;
  }
  // An empty text switches the refusal off again.
  void refuse_assets(std::string why) { refuse_assets_ = std::move(why); }

 private:
  StateRegistry states_;
  std::optional<std::filesystem::path> app_data_, resources_;
  std::mutex m_;
  std::vector<std::string> events_;
  std::vector<std::filesystem::path> allowed_;
  std::vector<std::string> hidden_;
  std::string refuse_assets_;
  std::vector<std::string> closed_windows_;
  std::vector<int> exit_codes_;
  std::vector<std::string> revealed_;
};

// Points HOME at a test folder and clears every variable the console reads, for this test process only.
inline void use_test_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  // The XDG variables would otherwise take precedence over folders derived from HOME and lead a
  // test out of its own folder.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "SCRCPY_SERVER_JAR",
                           "ZQW_BRIDGE", "VORNALE_STREAM_TRACE_DIR"}) {
    unsetenv(name);
  }
}

}  // namespace vornale::test
