/*
 * Performs one update check and turns each outcome, failures included, into a JSON record with the
 * same six keys. Stored settings supply the channel, the install id, the skipped version and the
 * time of the last check, which decides whether a request is made at all. A parsed answer is what
 * moves that time forward. Details of a failed request or answer go to the trace log, while the
 * record carries a short reason.
 */
#include "commands/updater/update_check.hpp"

#include "commands/updater/release_records.hpp"
#include "db/text_trim.hpp"
#include "http/http_client.hpp"
#include "support/http_reason.hpp"
#include "support/trace_log.hpp"

#include <chrono>
#include <limits>

namespace vornale {

namespace {

constexpr auto CHECK_TIMEOUT = std::chrono::seconds(30);

// Must keep the same keys in the same order as the record built at the end of updater_check, so
// that callers can read either one alike.
nlohmann::ordered_json no_verdict(std::string reason, bool throttled = false) {
  nlohmann::ordered_json j;
  j["hasUpdate"] = false;
  j["force"] = false;
  j["latest"] = nullptr;
  j["skipped"] = false;
  j["throttled"] = throttled;
  j["reason"] = std::move(reason);
  return j;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtraction overflows only when the signs differ, so the sign of `b` tells the direction: 5
  // minus the smallest 64-bit value would be too large and becomes the maximum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string normalize_base_url(std::string_view base) {
  std::string_view t = trim_unicode_space(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::int64_t version_code_of(std::string_view version) {
  std::vector<std::string_view> parts;
  std::string_view rest = version;
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "2.10" gives 0, since all three parts are needed; parts after the third are ignored.
  if (parts.size() < 3) return 0;
  const std::int64_t major = parse_signed_decimal(parts[0]).value_or(0);
  const std::int64_t minor = parse_signed_decimal(parts[1]).value_or(0);
  std::int64_t patch = 0;
  // Reads the leading digits and stops at the first other character: "5rc1" gives 5 and "rc1"
  // gives 0.
  for (char c : parts[2]) {
    if (c < '0' || c > '9') break;
    // Wrapping like the 64-bit arithmetic of the code itself; versions never come close.
    patch = static_cast<std::int64_t>(static_cast<std::uint64_t>(patch) * 10 + static_cast<std::uint64_t>(c - '0'));
  }
  // Summed as unsigned because signed overflow is undefined in C++, while unsigned arithmetic
  // wraps.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(major) * 1000000 +
                                   static_cast<std::uint64_t>(minor) * 1000 + static_cast<std::uint64_t>(patch));
}

std::string updater_status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::int64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Only a clock set before 1970 gives a negative count.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

boost::asio::awaitable<nlohmann::ordered_json> updater_check(std::shared_ptr<AliasDb> db, UpdaterHost host,
                                                             std::string base_url, bool force, UnixClock now) {
  const std::string base = normalize_base_url(base_url);
  if (base.empty()) co_return no_verdict("missing baseUrl");
  // No database reads like a broken lock: empty settings, nothing stored.
  const UpdaterSettings settings = db ? updater_state_load(*db) : UpdaterSettings{};
  // A caller may pass its own clock; an empty function means the system's.
  const std::int64_t t = now ? now() : system_unix_seconds();
  // The bound is inclusive: 21599 seconds after the last check is still throttled and 21600 is
  // not. Without a stored time, or when forced, the request goes ahead.
  if (!force && settings.last_check_at && saturating_sub(t, *settings.last_check_at) <= CHECK_THROTTLE_SECONDS) {
    co_return no_verdict("throttled", true);
  }
  const std::string url = base + "/vornale/app/update/check?platform=" + host.platform + "&arch=" + host.arch +
                          "&version_code=" + std::to_string(version_code_of(host.version)) +
                          "&current_version=" + host.version + "&channel=" + settings.channel +
                          "&uid=" + settings.install_id;

  http::ClientSettings cs;
  cs.timeout = CHECK_TIMEOUT;
  auto client = http::Client::create(cs);
  if (!client) co_return no_verdict("client init failed: " + client.error());
  http::Request req;
  req.url = url;
  auto exchange = (*client)->start(std::move(req));
  if (!exchange) {
    trace_log_line("updater_check_network_failed err=" + exchange.error());
    co_return no_verdict("network error");
  }
  auto head = co_await (*exchange)->head();
  if (!head) {
    trace_log_line("updater_check_network_failed err=" + head.error());
    co_return no_verdict("network error");
  }
  if (head->status < 200 || head->status > 299) {
    const std::string status = updater_status_text(head->status);
    trace_log_line("updater_check_http status=" + status);
    co_return no_verdict("http " + status);
  }
  auto body = co_await (*exchange)->read_all();
  // A body that could not be read and one that could not be parsed end in the same branch, with
  // the difference kept in the log.
  Result<CheckResponse> parsed = body ? parse_check_response(*body) : Result<CheckResponse>(body.failure());
  if (!parsed) {
    trace_log_line("updater_check_parse_failed err=" + parsed.error());
    co_return no_verdict("invalid response");
  }
  // Saved only once an answer has been parsed, so a network error, a bad status or an unreadable
  // body does not hold back the next check. The time stored is the one taken before the request.
  if (db) updater_setting_save(*db, "lastCheckAt", std::to_string(t));
  // Needs both a stored skipped version and an offered one with exactly the same name. It only
  // sets the `skipped` flag; `hasUpdate` stays as the service reported it.
  const bool skipped = settings.skipped_version && parsed->latest && *settings.skipped_version == parsed->latest->version_name;
  trace_log_line(std::string("updater_check has_update=") + (parsed->has_update ? "true" : "false") +
                 " force=" + (parsed->force ? "true" : "false") + " from=" + host.version +
                 " to=" + (parsed->latest ? parsed->latest->version_name : std::string()));
  nlohmann::ordered_json j;
  j["hasUpdate"] = parsed->has_update;
  j["force"] = parsed->force;
  j["latest"] = parsed->latest ? latest_version_json(*parsed->latest) : nlohmann::ordered_json(nullptr);
  j["skipped"] = skipped;
  j["throttled"] = false;
  // The service's own note, when it sends one, travels under the key that no_verdict uses for its
  // reasons.
  j["reason"] = parsed->note ? nlohmann::ordered_json(*parsed->note) : nlohmann::ordered_json(nullptr);
  co_return j;
}

}  // namespace vornale
