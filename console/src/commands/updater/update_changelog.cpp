/*
 * Asks the release service for its change log and answers with a JSON array that keeps the
 * service's order. The address is built first, and an empty one ends the call before an HTTP
 * client is made. After that each step, from client to parsing, ends the call with its own error
 * text, so no partial list is returned.
 */
#include "commands/updater/update_changelog.hpp"

#include "commands/updater/release_records.hpp"
#include "commands/updater/update_check.hpp"
#include "db/text_trim.hpp"
#include "http/http_client.hpp"

#include <algorithm>
#include <chrono>

namespace vornale {

namespace {

// A value of nothing but white space counts as not given and yields the fallback.
std::string trimmed_or(const std::optional<std::string>& v, const std::string& fallback) {
  if (!v) return fallback;
  const std::string_view t = trim_unicode_space(*v);
  return t.empty() ? fallback : std::string(t);
}

}  // namespace

std::string changelog_url(const ChangelogQuery& q, const std::string& running_platform) {
  const std::string base = normalize_base_url(q.base_url);
  if (base.empty()) return {};
  // An absent limit asks for 20 entries, 0 or a negative one for 1, and 500 for 50.
  const std::int64_t limit = std::clamp<std::int64_t>(q.limit.value_or(20), 1, 50);
  return base + "/vornale/app/update/changelog?platform=" + trimmed_or(q.platform, running_platform) +
         "&channel=" + trimmed_or(q.channel, "stable") + "&limit=" + std::to_string(limit);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_changelog(ChangelogQuery q, std::string running_platform) {
  const std::string url = changelog_url(q, running_platform);
  if (url.empty()) co_return fail("缺少后台地址（仅打包版可用）");
  http::ClientSettings cs;
  cs.timeout = std::chrono::seconds(30);
  auto client = http::Client::create(cs);
  if (!client) co_return fail("HTTP 客户端初始化失败：" + client.error());
  http::Request req;
  req.url = url;
  auto x = (*client)->start(std::move(req));
  if (!x) co_return fail("网络错误：" + x.error());
  auto head = co_await (*x)->head();
  if (!head) co_return fail("网络错误：" + head.error());
  if (head->status < 200 || head->status > 299) co_return fail("后台返回 " + updater_status_text(head->status));
  auto body = co_await (*x)->read_all();
  if (!body) co_return fail("响应解析失败：" + body.error());
  auto items = parse_changelog(*body);
  if (!items) co_return fail("响应解析失败：" + items.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Entries are written out again from the parsed records, so keys the parser ignores do not reach
  // the caller.
  for (const auto& item : *items) out.push_back(changelog_item_json(item));
  co_return out;
}

}  // namespace vornale
