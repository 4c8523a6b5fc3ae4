#include "dispatch/args.hpp"

#include <charconv>

namespace vornale {

std::string args_missing_key_text(std::string_view command, std::string_view key) {
  const std::string c(command), k(key);
  return "invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k;
}

std::string args_invalid_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string args_bytes_payload_text(std::string_view command, std::string_view key) {
  const std::string c(command), k(key);
  return "invalid args `" + k + "` for command `" + c + "`: command " + c + " expected a value for key " + k +
         " but the IPC call used a bytes payload";
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

Args::Args(const Invoke& invoke) : invoke_(invoke) {}

void Args::set_error(std::string text) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(text);
}

const Json* Args::value(std::string_view key, bool required) {
  if (!ok_) return nullptr;
  if (invoke_.bytes_payload) {
    set_error(args_bytes_payload_text(invoke_.command, key));
    return nullptr;
  }
  if (!parsed_) {
    parsed_ = true;
    auto r = parse_json_strict(invoke_.body.empty() ? std::string_view("{}") : std::string_view(invoke_.body));
    if (r) body_ = std::move(*r);
    else parse_error_ = r.error();
  }
  if (!parse_error_.empty()) {
    set_error(args_invalid_text(invoke_.command, key, parse_error_));
    return nullptr;
  }
  if (body_.is_object()) {
    auto it = body_.find(key);
    if (it != body_.end()) return &*it;
  }
  if (required) set_error(args_missing_key_text(invoke_.command, key));
  return nullptr;
}

ChannelPtr Args::channel(std::string_view key) {
  auto text = get<std::string>(key);
  if (!text) return nullptr;
  const std::string_view prefix(CHANNEL_PREFIX);
  std::uint32_t id = 0;
  const bool prefixed = text->size() > prefix.size() && std::string_view(*text).substr(0, prefix.size()) == prefix;
  const char* first = text->data() + prefix.size();
  const char* last = text->data() + text->size();
  const auto parsed = std::from_chars(first, last, id);
  if (!prefixed || parsed.ec != std::errc() || parsed.ptr != last) {  // an id past 2^32-1 is no id at all
    set_error(args_invalid_text(invoke_.command, key,
                                "invalid value: string " + Json(*text).dump() + ", expected a string starting with `" +
                                    std::string(prefix) + "` followed by a channel id"));
    return nullptr;
  }
  return std::make_shared<Channel>(invoke_.channels, id);
}

}  // namespace vornale
