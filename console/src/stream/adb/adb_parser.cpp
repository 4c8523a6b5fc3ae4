/*
 * Turns adb's output and target strings into states, sizes and host/port pairs. The functions keep
 * nothing between calls. Those that work by line go through any_line, which trims each line before
 * the predicate sees it, so CRLF endings do not matter. Text that does not parse as a state,
 * number or host:port pair comes back as nullopt or UNREADABLE.
 */
#include "stream/adb/adb_parser.hpp"

#include <algorithm>
#include <array>

namespace vornale {

namespace {

constexpr std::array<std::string_view, 8> STATE_WORDS = {"device",     "offline",    "recovery",    "sideload",
                                                         "connecting", "bootloader", "authorizing", "unauthorized"};
constexpr std::array<std::string_view, 4> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1", "0.0.0.0"};
constexpr std::array<std::string_view, 4> STALE_SERVER_PHRASES = {"no route to host", "failed to connect to",
                                                                  "protocol fault", "connection reset by peer"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Calls fn(line) for each "\n"-separated line, each trimmed.
template <class Fn>
bool any_line(std::string_view text, Fn fn) {
  // Stops at the first line for which fn returns true. A final newline yields no extra empty line,
  // and empty text never reaches fn.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (fn(trim_ascii(line))) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> parse_adb_state(std::string_view out, std::string_view err) {
  std::optional<std::string> state;
  any_line(out, [&](std::string_view line) {
    for (auto word : STATE_WORDS) {
      if (line == word) {
        state = std::string(word);
        return true;
      }
    }
    return false;
  });
  if (state) return state;
  // Standard error counts only when standard output named no state. The offline line must match
  // whole, the unauthorized one only by its beginning, so text may follow it.
  any_line(err, [&](std::string_view line) {
    if (line == "error: device offline") state = "offline";
    else if (line.starts_with("error: device unauthorized")) state = "unauthorized";
    return state.has_value();
  });
  return state;
}

bool is_stale_adb_state(std::string_view state) { return state == "offline" || state == "unauthorized"; }

std::string adb_combined_output(std::string_view out, std::string_view err) {
  std::string all(out);
  all.append(err);
  return std::string(trim_ascii(all));
}

bool adb_connect_confirmed(std::string_view combined, std::string_view target) {
  const std::string connected = "connected to " + std::string(target);
  const std::string already = "already connected to " + std::string(target);
  // Whole-line equality keeps a longer port from matching: "connected to h:5555" does not confirm
  // the target "h:555".
  return any_line(combined, [&](std::string_view line) { return line == connected || line == already; });
}

bool adb_output_shows_stale_server(std::string_view msg) {
  const std::string l = lower(msg);
  // Tested first because a refusal can also hold a listed phrase: "failed to connect to h:
  // Connection refused" gives false.
  if (l.find("connection refused") != std::string::npos) return false;
  return std::any_of(STALE_SERVER_PHRASES.begin(), STALE_SERVER_PHRASES.end(),
                     [&](std::string_view p) { return l.find(p) != std::string::npos; });
}

bool is_network_adb_target(std::string_view target) {
  const auto colon = target.rfind(':');
  // "[::1]:5555" is cut at its last colon to "[::1]", then stripped to "::1", which is loopback.
  // Without a colon the whole target is compared.
  std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), host) == LOOPBACK_HOSTS.end();
}

std::optional<HostPort> split_adb_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  // Brackets go only as a pair. The port is not checked, so "h:" gives an empty one.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(target.substr(colon + 1))};
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v * 10 + digit cannot wrap. With v at 1844674407370955161,
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is rejected.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

RemoteSize parse_remote_size(std::string_view out) {
  std::string_view rest = out;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  // Only the first word counts: " 5321\n" gives SIZE 5321. Blank output leaves an empty word,
  // which ends as UNREADABLE.
  const std::string_view word = rest.substr(0, end);
  if (word == "NOJAR") return {RemoteSize::Kind::MISSING};
  if (auto n = parse_unsigned_decimal(word)) return {RemoteSize::Kind::SIZE, *n};
  return {RemoteSize::Kind::UNREADABLE};
}

}  // namespace vornale
