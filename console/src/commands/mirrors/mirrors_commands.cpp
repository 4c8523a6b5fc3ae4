// Command entries of the vendor's Android image list.
#include "commands/families.hpp"
#include "commands/mirrors/mirror_list_fetch.hpp"
#include "db/text_trim.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

// Trimmed; blank counts as not given.
std::optional<std::string> given_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  // Copied out because t is only a view into the caller's text.
  return std::string(t);
}

boost::asio::awaitable<Reply> list_android_mirrors_entry(Args& a) {
  auto device_type = a.get_optional<std::string>("deviceType");
  auto os_ver = a.get_optional<std::string>("osVer");
  auto include_test = a.get_optional<bool>("includeTest");
  // One check covers all three reads, so the dereferences below run only when each argument was
  // absent or well formed.
  if (!a.ok()) co_return a.failure();
  MirrorFilter filter;
  filter.device_type = given_text(*device_type);
  filter.os_ver = given_text(*os_ver);
  // Leaving the flag out keeps test images in the list, the same default as MirrorFilter.
  filter.include_test = include_test->value_or(true);
  // Held in a local before the co_await, as in the model pack entries, because g++ 12 destroys
  // temporaries of such an expression twice.
  auto fetch = list_android_mirrors(std::move(filter));
  Result<OrderedJson> mirrors = co_await std::move(fetch);
  if (!mirrors) co_return mirrors.failure();
  co_return ordered_reply(*mirrors);
}

constexpr std::array ROWS = {
    async_command("list_android_mirrors", BOX_DIRECTORY, list_android_mirrors_entry),
};

}  // namespace

std::span<const CommandRow> mirrors_commands() { return ROWS; }

}  // namespace vornale
