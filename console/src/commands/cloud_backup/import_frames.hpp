#pragma once
// The box's restore progress stream: frames cut at the first "\n\n" or "\r\n\r\n", each frame's data lines read
// as one JSON object whose stage "complete" or "error" decides how the restore ended.
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::size_t FRAME_PENDING_LIMIT = 1024 * 1024;
inline constexpr const char* FRAME_OVERFLOW_TEXT = "进度帧异常膨胀，已中断";

class ImportFrames {
 public:
  // Cuts the frames that complete with this piece; their trimmed texts (non-empty ones) are appended to `out`.
  // Fails once more than 1 MiB waits without a frame boundary.
  Result<void> feed(std::string_view piece, std::vector<std::string>& out);

  bool completed() const { return completed_; }
  const std::optional<std::string>& instance_name() const { return name_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void handle(std::string_view frame, std::vector<std::string>& out);
  std::string pending_;
  bool completed_ = false;
  std::optional<std::string> name_;
  std::optional<std::string> error_;
};

}  // namespace vornale
