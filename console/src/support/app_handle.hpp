#pragma once
// What the core needs of the desktop application, kept platform-neutral: the shell implements it.
#include "support/result.hpp"
#include "support/state_registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual StateRegistry& states() = 0;

  // Events to the page: to every window, or to the windows with one label. Thread-safe; failures are dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;

  // The per-user application-data folder, or nothing when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;

  // The application's resource folder (adb, the screen-server jar, the device bridge), when there is one.
  virtual std::optional<std::filesystem::path> resource_dir() { return std::nullopt; }

  // Lets the web view read files below this folder through the asset file-source URL (canonical paths only).
  // Fails with the reason when the folder cannot be granted.
  virtual Result<void> allow_asset_directory(const std::filesystem::path& dir) = 0;

  // Hides the close, minimise and zoom buttons of a window's title bar (where the platform has them).
  virtual void hide_window_buttons(std::string_view label) = 0;

  // A window the application declares at start-up, with the title-bar settings new windows may copy.
  struct DeclaredWindow {
    std::string label;
    bool decorations = true;
    std::string title_bar_style = "Visible";  // "Visible", "Transparent" or "Overlay"
    bool hidden_title = false;
    bool accept_first_mouse = false;
  };
  // The declared windows, in order.
  virtual std::vector<DeclaredWindow> declared_windows() { return {}; }
  // Whether a window with this label is open now. Thread-safe. Platforms without windows report every label open.
  virtual bool window_exists(std::string_view) { return true; }

  // Shows a file selected in the desktop's file manager (its folder opened where that cannot be done).
  virtual void reveal_in_file_manager(const std::string& path) { (void)path; }
  // Requests the application's exit with a code (goes through the exit hold, like a user's quit).
  virtual void request_exit(int code) = 0;
};

}  // namespace vornale
