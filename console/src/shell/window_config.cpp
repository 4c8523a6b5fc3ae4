/*
 * Turns a JSON window request into a checked WindowConfig and reduces a window's url to a path
 * inside the application's origin. The small readers share one convention: a wrong type is a
 * failure, while an absent or null key is an empty optional, so the caller decides what the
 * default is. window_config_from_json runs them field by field and stops at the first failure,
 * then checks ranges once the values are in place. window_page_path is separate: the config keeps
 * url as it was given.
 */
#include "shell/window_config.hpp"

namespace vornale {

namespace {

constexpr double WINDOW_POSITION_LIMIT = 65536;

using nlohmann::json;

Result<std::optional<double>> read_number(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return fail(std::string("invalid ") + key + ": expected a number");
  return std::optional<double>(it->get<double>());
}

Result<std::optional<bool>> read_bool(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return fail(std::string("invalid ") + key + ": expected a boolean");
  return std::optional<bool>(it->get<bool>());
}

Result<std::optional<std::string>> read_text(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("invalid ") + key + ": expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Returns -1 for anything that is not a hex digit, which read_colour tests before it combines two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::optional<std::array<std::uint8_t, 4>>> read_colour(const json& r) {
  using Colour = std::array<std::uint8_t, 4>;
  auto it = r.find("backgroundColor");
  if (it == r.end() || it->is_null()) return std::optional<Colour>();
  // Alpha starts opaque, so the three-component forms only overwrite red, green and blue.
  Colour c{0, 0, 0, 255};
  if (it->is_array() && (it->size() == 3 || it->size() == 4)) {
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& v = (*it)[i];
      // The integer test refuses fractions and also a float such as 255.0.
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 255)
        return fail("invalid backgroundColor: expected numbers 0 to 255");
      c[i] = static_cast<std::uint8_t>(v.get<int>());
    }
    return std::optional<Colour>(c);
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if ((s.size() == 7 || s.size() == 9) && s[0] == '#') {
      // Each step takes two digits: in "#1e90ff", i=1 gives c[0] = 1*16+14 = 30, i=3 gives c[1] =
      // 144 and i=5 gives c[2] = 255. With nine characters i=7 fills alpha too.
      for (std::size_t i = 1; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid backgroundColor: " + s);
        c[(i - 1) / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      return std::optional<Colour>(c);
    }
  }
  // Reached by arrays of another length, strings of another shape and every other JSON type.
  return fail("invalid backgroundColor");
}

}  // namespace

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  // The ranges are spelled out so that the locale plays no part; bytes of non-ASCII characters are
  // refused.
  for (char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<WindowConfig> window_config_from_json(const json& r) {
  if (!r.is_object()) return fail("invalid window options: expected an object");
  WindowConfig w;
  auto label = read_text(r, "label");
  if (!label) return label.failure();
  // The label is the one required field: absent, null and malformed all end in this failure.
  if (!*label || !valid_window_label(**label)) return fail("invalid window label");
  w.label = **label;

// Returns from the enclosing function on a wrong type, and leaves the target's WindowConfig
// default alone when the key is absent or null.
#define VORNALE_READ(reader, key, target)          \
  {                                                \
    auto v = reader(r, key);                       \
    if (!v) return v.failure();                    \
    if (*v) target = **v;                          \
  }
  VORNALE_READ(read_text, "url", w.url)
  VORNALE_READ(read_text, "title", w.title)
  VORNALE_READ(read_number, "width", w.width)
  VORNALE_READ(read_number, "height", w.height)
  VORNALE_READ(read_bool, "center", w.center)
  VORNALE_READ(read_bool, "visible", w.visible)
  VORNALE_READ(read_bool, "focus", w.focus)
  VORNALE_READ(read_bool, "resizable", w.resizable)
  VORNALE_READ(read_bool, "decorations", w.decorations)
  VORNALE_READ(read_bool, "dragDropEnabled", w.drag_drop)
#undef VORNALE_READ
  for (auto [key, target] : {std::pair{"x", &w.x}, {"y", &w.y}, {"minWidth", &w.min_width},
                             {"minHeight", &w.min_height}}) {
    // These targets are optionals themselves, so the whole optional is assigned and an absent key
    // leaves the field unset.
    auto v = read_number(r, key);
    if (!v) return v.failure();
    *target = *v;
  }
  if (w.width <= 0 || w.height <= 0 || w.width > 16384 || w.height > 16384) return fail("invalid window size");
  // Positions and minimum sizes become ints for GTK: keep them where a conversion is defined and meaningful.
  for (const auto& v : {w.x, w.y}) {
    if (v && (*v < -WINDOW_POSITION_LIMIT || *v > WINDOW_POSITION_LIMIT)) return fail("invalid window position");
  }
  for (const auto& v : {w.min_width, w.min_height}) {
    if (v && (*v < 0 || *v > 16384)) return fail("invalid window size");
  }
  auto colour = read_colour(r);
  if (!colour) return colour.failure();
  w.background = *colour;
  return w;
}

Result<std::string> window_page_path(std::string_view url, std::string_view app_origin) {
  if (url.empty()) return std::string("index.html");
  const std::string origin_slash = std::string(app_origin) + "/";
  if (url.substr(0, origin_slash.size()) == origin_slash) return std::string(url.substr(origin_slash.size()));
  // A colon ahead of any "/", "?" or "#" marks a scheme, so "mailto:x" is refused while
  // "index.html#a:b" passes. With no colon, find gives npos, which is never the smaller value.
  if (url.find("://") != std::string_view::npos || url.substr(0, 2) == "//" ||
      url.find(':') < url.find_first_of("/?#"))
    return fail("a window may only show the application's own pages");
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(url);
}

}  // namespace vornale
