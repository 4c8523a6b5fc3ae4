#pragma once
// What the application tells its run-event and window-event handlers.
#include <optional>
#include <string>

namespace vornale {

// The exit code that asks for a restart; an exit carrying it can never be held.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}

  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  // Whether the exit is really held: a restart goes ahead even when prevented.
  bool held() const { return prevented_ && code_ != RESTART_EXIT_CODE; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

enum class RunEventKind { READY, EXIT_REQUESTED, EXIT };

struct RunEvent {
  RunEventKind kind;
  ExitRequest* exit_request = nullptr;  // EXIT_REQUESTED only
  int exit_code = 0;                    // EXIT only
};

enum class WindowEventKind { DESTROYED, CLOSE_REQUESTED, MOVED, RESIZED, FOCUSED, BLURRED };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
};

}  // namespace vornale
