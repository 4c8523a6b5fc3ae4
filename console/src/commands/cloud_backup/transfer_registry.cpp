/*
 * Keeps the shared set of cancelled transfer ids, meters moved bytes into progress messages, and
 * prepares the texts exchanged with a box: error bodies, header values and request URLs.
 * Cancellation works by polling: one caller inserts an id, another asks for it, and the id stays
 * until it is cleared. A meter is fed through account, which sends only when the running count
 * reaches the threshold, while send_final sends regardless of it.
 */
#include "commands/cloud_backup/transfer_registry.hpp"

#include "db/text_trim.hpp"
#include "support/strict_json.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornale {

void cancel_transfer(BackupTransfers& transfers, const std::string& id) {
  if (auto set = transfers.cancelled.lock()) (*set)->insert(id);
}

void clear_transfer(BackupTransfers& transfers, const std::string& id) {
  if (auto set = transfers.cancelled.lock()) (*set)->erase(id);
}

bool is_transfer_cancelled(BackupTransfers& transfers, const std::string& id) {
  auto set = transfers.cancelled.lock();
  return set && (*set)->count(id) > 0;
}

// Counting starts at `initial`, and so does the first threshold: with 5 MiB already there, the
// first message comes at 6 MiB.
TransferMeter::TransferMeter(ChannelPtr channel, std::uint64_t initial, std::optional<std::uint64_t> total)
    : channel_(std::move(channel)),
      start_(std::chrono::steady_clock::now()),
      transferred_(initial),
      threshold_(initial + PROGRESS_STEP),
      total_(total) {}

std::uint64_t TransferMeter::speed(std::uint64_t numerator) const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!(elapsed > 0)) return 0;
  const double v = static_cast<double>(numerator) / elapsed;
  // The constant is 2^64. Converting a double that large to uint64 is undefined, so the speed
  // saturates; the negated comparison catches NaN too.
  if (!(v < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void TransferMeter::account(std::uint64_t bytes) {
  // fetch_add returns the old value, so adding `bytes` gives the count as of this very call, even
  // when another thread adds at the same time.
  const std::uint64_t now = transferred_.fetch_add(bytes) + bytes;
  if (now < threshold_.load()) return;
  // The next threshold counts from the current position, not from the old threshold: one piece of
  // 5 MiB causes one message, not five.
  threshold_.store(now + PROGRESS_STEP);
  // Only the speed is capped at the total; the message carries the uncapped count.
  send(now, total_, speed(total_ ? std::min(now, *total_) : now));
}

void TransferMeter::send_final(std::uint64_t transferred, std::uint64_t total, std::uint64_t speed_numerator) {
  send(transferred, total, speed(speed_numerator));
}

void TransferMeter::send(std::uint64_t transferred, std::optional<std::uint64_t> total, std::uint64_t speed) {
  if (!channel_) return;
  nlohmann::ordered_json m;
  m["transferred"] = transferred;
  // An unknown total is sent as an explicit null, so the key is present in every message.
  m["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  m["speedBps"] = speed;
  (void)channel_->send(m);
}

std::string reply_error_text(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::string(trim_unicode_space(body));
}

std::string header_lower_ascii(const std::optional<std::string>& value) {
  if (!value) return {};
  std::string out;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // Compared as unsigned, since bytes from 0x80 up would be negative where char is signed. One
    // refused byte empties the whole result.
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return {};
    out.push_back(u >= 'A' && u <= 'Z' ? static_cast<char>(u + 32) : c);
  }
  return out;
}

namespace {

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9 and "/" becomes %2F.
void form_encode(std::string& out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' || u == '-' ||
        u == '.' || u == '_') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
}

}  // namespace

Result<std::string> box_url(std::string_view host, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string url = std::string(host) + std::string(path);
  // Checked before the query is added, as form_encode emits only characters that a query may hold.
  // `host` must bring its scheme, and `path` no query of its own, because the first pair is
  // introduced by "?".
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("宿主机地址不合法: " + parsed.error().message());
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    form_encode(url, query[i].first);
    url += '=';
    form_encode(url, query[i].second);
  }
  return url;
}

}  // namespace vornale
