/*
 * Turns a page's shop call into one member-service request and maps the outcome to a JSON value or
 * a coded error text. cloud_member_request first has shop_target check the method, path and query
 * and build the URL; a refusal there ends the call before member_send runs. The answer is then
 * sorted by status: 2xx gives the parsed body, 401 gets its own prefix, and other statuses are
 * reported by number.
 */
#include "commands/auth/shop_relay.hpp"

#include "commands/auth/account_api.hpp"
#include "commands/auth/member_base.hpp"
#include "commands/auth/member_transport.hpp"

#include <cctype>
#include <cstdio>

namespace vornale {

namespace {

constexpr std::size_t SHOP_PATH_MAX = 256;

// "%", "?" and "#" fall outside the accepted set, so a path can neither carry an encoded segment
// nor start a query of its own.
bool path_allowed(const std::string& path) {
  if (path.size() < 2 || path.size() > SHOP_PATH_MAX || path[0] != '/') return false;
  std::size_t start = 1;
  // The <= lets a trailing slash yield a last empty segment: for "/a/" start reaches 3, the size,
  // and the path is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    start = end + 1;
  }
  return true;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Holds "%", two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Result<std::string> query_text(const Json& query) {
  if (!query.is_object()) return fail("SHOP|BAD_QUERY|query 必须是对象");
  std::string out;
  for (auto it = query.begin(); it != query.end(); ++it) {
    const Json& v = it.value();
    // {"page":2,"q":"a b","x":null} becomes "?page=2&q=a%20b"; if only nulls are given, no "?" is
    // added.
    if (v.is_null()) continue;
    std::string value;
    if (v.is_string()) value = v.get<std::string>();
    else if (v.is_number() || v.is_boolean()) value = v.dump();
    else return fail("SHOP|BAD_QUERY|query 参数 " + it.key() + " 不是文本、数字或布尔值");
    out += out.empty() ? "?" : "&";
    out += percent_encode(it.key()) + "=" + percent_encode(value);
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> shop_target(const std::string& base, const ShopCall& call) {
  std::string method = call.method;
  // "post" is accepted and returned as "POST"; a refusal quotes the caller's spelling.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method != "GET" && method != "POST") return fail("SHOP|METHOD_NOT_ALLOWED|不支持的请求方法: " + call.method);
  if (!path_allowed(call.path)) return fail("SHOP|PATH_NOT_ALLOWED|不允许的路径: " + call.path);
  std::string query;
  if (call.query) {
    auto q = query_text(*call.query);
    if (!q) return q.failure();
    query = std::move(*q);
  }
  return std::make_pair(method, member_url(base, "/shop" + call.path) + query);
}

boost::asio::awaitable<Result<Json>> cloud_member_request(std::string base, ShopCall call) {
  auto target = shop_target(base, call);
  if (!target) co_return target.failure();
  const bool post = target->first == "POST";
  // A body given with GET is dropped here.
  MemberCall m{target->first, target->second, std::move(call.token), post ? std::move(call.body) : std::nullopt};
  auto op = member_send(std::move(m));
  auto answer = co_await std::move(op);
  if (auto* failed = std::get_if<MemberFailure>(&answer)) {
    // The "unreachable" wording is added only when the client was built and the exchange itself
    // failed.
    co_return fail("SHOP|NETWORK|" + std::string(failed->built ? MEMBER_UNREACHABLE_TEXT : "") + failed->text);
  }
  const auto& got = std::get<MemberAnswer>(answer);
  Json value = reply_value(got.body);
  if (got.status >= 200 && got.status <= 299) co_return value;
  if (got.status == 401) co_return fail("AUTH_EXPIRED|" + reply_message(value));
  co_return fail("SHOP|HTTP_" + std::to_string(got.status) + "|" + reply_message(value));
}

}  // namespace vornale
