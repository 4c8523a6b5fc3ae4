#pragma once
// Brand, model and Android version read out of a parameter set's "env" property list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct V2ParamMeta {
  std::optional<std::string> brand;
  std::optional<std::string> model;
  std::int64_t android_ver = 0;  // 0 when none was found
};

V2ParamMeta parse_v2_param_json(std::string_view text);

// An optional sign and then decimal digits only; none otherwise (or when it does not fit 64 bits).
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace vornale
