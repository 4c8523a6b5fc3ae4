#pragma once
// How one window looks when it is created: from the context's window table or from a page's request.
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a path of the application's own pages
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<std::array<std::uint8_t, 4>> background;  // RGBA
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = true;  // files dropped on the window reach the page
};

// A label is 1 to 128 characters of A-Z a-z 0-9 and "-/:_".
bool valid_window_label(std::string_view label);

// Reads a page's window request {label, url, title, width, height, x, y, center, minWidth, minHeight,
// backgroundColor: [r,g,b,a] or "#rrggbb[aa]", visible, focus, resizable, decorations, dragDropEnabled}.
Result<WindowConfig> window_config_from_json(const nlohmann::json& request);

// The page address inside the application's origin ("index.html#/x" stays; an absolute URL of another
// origin is refused).
Result<std::string> window_page_path(std::string_view url, std::string_view app_origin);

}  // namespace vornale
