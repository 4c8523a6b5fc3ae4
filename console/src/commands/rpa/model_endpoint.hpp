#pragma once
// The AI model's chat-completions endpoint derived from a base URL the user typed. The console hands the model
// key out only for the endpoint it was saved with, so two base URLs name one connection exactly when their
// endpoints are equal byte for byte.
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* MODEL_URL_INVALID_TEXT = "模型地址无效";
inline constexpr const char* MODEL_URL_REFUSED_TEXT = "模型地址仅支持不带凭据、查询和片段的 HTTP 地址";

// "<trimmed base without trailing slashes>[/v1]/chat/completions", or one of the two texts above.
Result<std::string> normalize_model_base_url(std::string_view base);

// Whether both bases give the same endpoint; the message of the first that does not normalise.
Result<bool> same_model_endpoint(std::string_view a, std::string_view b);

}  // namespace vornale
