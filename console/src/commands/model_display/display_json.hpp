#pragma once
// A phone model's screen from its pack's display.json: the largest portrait mode (else the largest mode, else
// the real metrics) and the density.
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct ModelScreen {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t dpi = 0;
  std::optional<std::int64_t> fps;
  std::string source;  // "modes" or "realMetrics"
};

// Fails with the parse error or the missing-values texts.
Result<ModelScreen> read_display_json(std::string_view bytes);

}  // namespace vornale
