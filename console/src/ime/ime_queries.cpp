/*
 * Reads the state of the console's input method from a device by running shell commands and
 * parsing their text. query_ime_status runs the version, enabled and default queries in parallel
 * on their own threads, joins all three and then builds one status, which ime_status_json turns
 * into the reply. Output that cannot be understood becomes a failure, not a guess, so callers can
 * tell "not installed" from "unknown".
 */
#include "ime/ime_queries.hpp"

#include "ime/ime_adb_request.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_text.hpp"

#include <charconv>
#include <thread>

namespace vornale {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The whole token must be a number: "2" and "+2" give 2, while "2a", an empty token or a value
// beyond 64 bits gives nothing. The plus is removed by hand because from_chars does not accept
// one.
std::optional<std::uint64_t> parse_version_token(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Runs fn on its own thread and keeps what it returned, or nothing when it ended by an exception.
template <class T>
class QueryThread {
 public:
  // Exceptions are caught inside the thread, since one leaving a thread function would end the
  // process.
  template <class F>
  explicit QueryThread(F fn) : thread_([this, fn] {
      try {
        result_.emplace(fn());
      } catch (...) {
      }
    }) {}
  // Has to be called once before destruction: destroying a std::thread that is still joinable ends
  // the process. The result is read only after the thread has finished, so it needs no lock.
  std::optional<Result<T>> join() {
    thread_.join();
    return std::move(result_);
  }

 private:
  // Declared before thread_ so that it is constructed before the thread starts and writes to it.
  std::optional<Result<T>> result_;
  std::thread thread_;
};

}  // namespace

Result<std::optional<std::uint64_t>> parse_ime_version(std::string_view output) {
  // Tested first, so a denied query is not mistaken for a missing package.
  if (text_contains(output, "SecurityException") || text_contains(output, "Permission Denial")) {
    return fail(VERSION_DENIED_TEXT);
  }
  constexpr std::string_view MARK = "versionCode=";
  if (const auto at = output.find(MARK); at != std::string_view::npos) {
    std::string_view rest = output.substr(at + MARK.size());
    // Only the first version counts, so anything from a second marker on is cut off:
    // "versionCode=2 minSdk=26" gives the token "2".
    rest = rest.substr(0, rest.find(MARK));
    // The token starts right at the marker: "versionCode= 5" holds no version.
    std::size_t e = 0;
    while (e < rest.size() && !is_ascii_space(rest[e])) ++e;
    if (auto v = parse_version_token(rest.substr(0, e))) return std::optional<std::uint64_t>(*v);
  }
  // Absence needs an explicit message from the device; empty or garbled output falls through to
  // the failure below.
  if (text_contains(output, "Unable to find package") || text_contains(output, "Unknown package")) {
    return std::optional<std::uint64_t>();
  }
  return fail(VERSION_UNKNOWN_TEXT);
}

Result<std::optional<std::uint64_t>> query_ime_version(const std::string& adb, const std::string& device) {
  // The filter runs on the device, so only lines the parser looks for come back; 2>&1 lets error
  // messages through it as well.
  const std::string command = "dumpsys package " + std::string(IME_PACKAGE_ID) +
                              " 2>&1 | sed -n '/versionCode=/p;/Unable to find package/p;/Unknown package/p;"
                              "/SecurityException/p;/Permission Denial/p'";
  auto out = ime_adb_request(adb, device, adb_shell_args(command), IME_REQUEST_TIMEOUT);
  if (!out) return out.failure();
  return parse_ime_version(*out);
}

Result<std::string> query_default_ime(const std::string& adb, const std::string& device) {
  auto out = ime_adb_request(adb, device, adb_shell_args("settings get secure default_input_method"),
                             IME_REQUEST_TIMEOUT);
  if (!out) return out.failure();
  std::string id = trim_unicode_space(*out);
  // `settings get` prints "null" for a setting that has no value.
  if (id.empty() || id == "null") return std::string();
  // The id may later be placed in a shell command, so one with other characters is refused here.
  if (!is_safe_ime_id(id)) return fail(DEFAULT_IME_UNKNOWN_TEXT);
  return id;
}

Result<bool> ime_service_enabled(const std::string& adb, const std::string& device) {
  auto out = ime_adb_request(adb, device, adb_shell_args("ime list -s"), IME_REQUEST_TIMEOUT);
  if (!out) return out.failure();
  for (const std::string& line : trimmed_lines(*out)) {
    // The whole line must match, so a longer id that merely contains this one does not count.
    if (line == IME_SERVICE_ID) return true;
  }
  return false;
}

Result<ImeStatus> query_ime_status(const std::string& adb, const std::string& device) {
  // The lambdas borrow adb and device, which is sound because the joins below come before any
  // return.
  QueryThread<std::optional<std::uint64_t>> version([&] { return query_ime_version(adb, device); });
  QueryThread<bool> enabled([&] { return ime_service_enabled(adb, device); });
  QueryThread<std::string> current([&] { return query_default_ime(adb, device); });
  auto v = version.join();
  auto e = enabled.join();
  auto c = current.join();
  // An empty outer optional means the query threw; the inner Result holds a failure the query
  // reported itself.
  if (!v) return fail(VERSION_QUERY_CRASHED_TEXT);
  if (!*v) return v->failure();
  if (!e) return fail(LIST_QUERY_CRASHED_TEXT);
  if (!*e) return e->failure();
  if (!c) return fail(DEFAULT_QUERY_CRASHED_TEXT);
  if (!*c) return c->failure();
  ImeStatus status;
  status.version = **v;
  status.installed = status.version.has_value();
  status.enabled = **e;
  status.current = **c;
  return status;
}

Json ime_status_json(const ImeStatus& status, const std::optional<std::string>& previous) {
  Json j = Json::object();
  j["installed"] = status.installed;
  j["enabled"] = status.enabled;
  j["current"] = status.current;
  j["active"] = is_own_ime_service(status.current);
  j["version"] = status.version ? Json(*status.version) : Json(nullptr);
  j["imeId"] = std::string(IME_SERVICE_ID);
  // An empty recorded id stays an empty string here, while null means there is no record.
  j["previous"] = previous ? Json(*previous) : Json(nullptr);
  return j;
}

}  // namespace vornale
