#pragma once
// Reading a command's arguments in the order of its handler's parameters. The first failing argument wins:
// later reads are skipped and the call is answered with its text.
#include "dispatch/channel.hpp"
#include "dispatch/invoke.hpp"
#include "support/app_handle.hpp"
#include "support/strict_json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornale {

std::string args_missing_key_text(std::string_view command, std::string_view key);
std::string args_invalid_text(std::string_view command, std::string_view key, std::string_view reason);
std::string args_bytes_payload_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view command, std::string_view key);

class Args {
 public:
  explicit Args(const Invoke& invoke);

  // A required value.
  template <class T>
  std::optional<T> get(std::string_view key) {
    const Json* v = value(key, /*required=*/true);
    if (!v) return std::nullopt;
    return convert<T>(key, *v);
  }

  // An optional value: a missing key or null reads as absent (the outer optional is empty only on failure).
  template <class T>
  std::optional<std::optional<T>> get_optional(std::string_view key) {
    if (!ok_) return std::nullopt;
    const Json* v = value(key, /*required=*/false);
    if (!ok_) return std::nullopt;
    // The inner optional is made in place rather than moved in: moving an empty one in copies its unset value
    // bytes, which GCC 12 then reports as maybe-uninitialized in every caller.
    if (!v || v->is_null()) return std::optional<std::optional<T>>(std::in_place);
    auto r = convert<T>(key, *v);
    if (!r) return std::nullopt;
    return std::optional<std::optional<T>>(std::in_place, std::move(*r));
  }

  // A per-call channel, written by the page as "__CHANNEL__:<id>".
  ChannelPtr channel(std::string_view key);

  // A registered state; fails with the not-managed text when it is not registered yet.
  template <class S>
  std::shared_ptr<S> state(std::string_view key) {
    if (!ok_) return nullptr;
    std::shared_ptr<S> s = invoke_.app ? invoke_.app->states().template try_get<S>() : nullptr;
    if (!s) set_error(state_not_managed_text(invoke_.command, key));
    return s;
  }

  AppHandle* app() const { return invoke_.app; }
  const std::string& window_label() const { return invoke_.window_label; }
  const std::string& command() const { return invoke_.command; }

  bool ok() const { return ok_; }
  Failure failure() const { return Failure{error_}; }

 private:
  template <class T>
  std::optional<T> convert(std::string_view key, const Json& v) {
    auto r = read_json<T>(v);
    if (!r) {
      set_error(args_invalid_text(invoke_.command, key, r.error()));
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The value under key, or null after recording the failure (for a required key) or for a missing key.
  const Json* value(std::string_view key, bool required);
  void set_error(std::string text);

  const Invoke& invoke_;
  bool parsed_ = false;
  Json body_;
  std::string parse_error_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace vornale
