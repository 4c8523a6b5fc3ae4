/*
 * Turns the text of a display.json into a ModelScreen. Size comes from the mode list when it holds
 * a usable entry and from the real metrics otherwise, while density is looked up separately
 * afterwards. Numbers pass through one lenient integer reader that yields nothing for unusable
 * values, so the caller simply moves on to the next source. Parse errors and a missing size or
 * density end in a failure text.
 */
#include "commands/model_display/display_json.hpp"

#include "db/text_trim.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace vornale {

namespace {

using nlohmann::json;

// std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The 9.2e18 bound lies
// just inside the int64 range, which keeps the cast defined; NaN and infinities give nothing.
std::optional<std::int64_t> round_half_away(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double r = std::round(d);
  if (r < -9.2e18 || r > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// The integer rule: integers as they are, finite floats and decimal texts rounded half away from zero.
std::optional<std::int64_t> int_member(const json& obj, const std::string& key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) return round_half_away(it->get<double>());
  if (it->is_string()) {
    const std::string t(trim_unicode_space(it->get<std::string>()));
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole text must be a number: "59.94" becomes 60, but "420dp" stops at the d and gives
    // nothing.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return round_half_away(d);
  }
  return std::nullopt;
}

struct Mode {
  std::int64_t w, h;
  std::optional<double> rate;
};

}  // namespace

Result<ModelScreen> read_display_json(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return fail(std::string("机型包里的 display.json 不是合法 JSON:") + e.what());
  }
  ModelScreen s;
  std::optional<Mode> portrait, any;
  if (doc.is_object() && doc.contains("displayModes") && doc["displayModes"].is_array()) {
    for (const auto& m : doc["displayModes"]) {
      const auto w = int_member(m, "physicalWidth");
      const auto h = int_member(m, "physicalHeight");
      // Entries that are not objects also drop out here, since int_member finds nothing in them.
      if (!w || !h || *w < 1 || *h < 1) continue;
      Mode mode{*w, *h, std::nullopt};
      auto rate = m.find("refreshRate");
      if (rate != m.end() && rate->is_number() && std::isfinite(rate->get<double>())) mode.rate = rate->get<double>();
      // Computed in long double because the product of two int64 sides can overflow.
      const auto area = [](const Mode& x) { return static_cast<long double>(x.w) * static_cast<long double>(x.h); };
      // The strict comparison keeps the first of equal areas: with 1080x2400 listed at 60 and then
      // at 120, the rate stays 60. Square modes are not portrait and compete only in any.
      if (mode.h > mode.w && (!portrait || area(mode) > area(*portrait))) portrait = mode;
      if (!any || area(mode) > area(*any)) any = mode;
    }
  }
  if (const auto& chosen = portrait ? portrait : any) {
    s.width = chosen->w;
    s.height = chosen->h;
    if (chosen->rate) s.fps = round_half_away(*chosen->rate);
    s.source = "modes";
  } else {
    const json metrics = doc.is_object() && doc.contains("getRealMetrics") ? doc["getRealMetrics"] : json();
    const auto w = int_member(metrics, "widthPixels");
    const auto h = int_member(metrics, "heightPixels");
    if (!w || !h || *w < 1 || *h < 1) {
      return fail("机型包里的 display.json 没有屏幕参数（displayModes / getRealMetrics 都没有可用值）");
    }
    s.width = *w;
    s.height = *h;
    s.source = "realMetrics";
  }
  const json config = doc.is_object() && doc.contains("display_config") ? doc["display_config"] : json();
  const json metrics = doc.is_object() && doc.contains("getRealMetrics") ? doc["getRealMetrics"] : json();
  std::optional<std::int64_t> dpi = int_member(config, "data.display.densityDpi");
  if (!dpi) dpi = int_member(metrics, "densityDpi");
  // Plain density is the last resort and is scaled to dots per inch: 3 gives 480.
  if (!dpi && config.is_object()) {
    if (auto density = int_member(config, "data.display.density")) dpi = *density * 160;
  }
  if (!dpi || *dpi < 1) return fail("机型包里的 display.json 没有 DPI（densityDpi / density 都缺）");
  s.dpi = *dpi;
  return s;
}

}  // namespace vornale
