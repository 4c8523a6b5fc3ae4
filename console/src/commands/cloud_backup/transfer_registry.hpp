#pragma once
// What both transfer directions share: the cancelled-transfer registry, the byte-progress messages with their
// spacing and speed, a box's JSON refusal as an error text, and the box URL with its form-encoded query.
#include "dispatch/channel.hpp"
#include "setup/states/backup_transfers.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

void cancel_transfer(BackupTransfers& transfers, const std::string& id);
void clear_transfer(BackupTransfers& transfers, const std::string& id);
// One locked lookup; a registry left broken answers false.
bool is_transfer_cancelled(BackupTransfers& transfers, const std::string& id);

inline constexpr std::uint64_t PROGRESS_STEP = 1024 * 1024;

// The progress of one transfer: a message at most once per mebibyte moved, the speed since the start.
class TransferMeter {
 public:
  TransferMeter(ChannelPtr channel, std::uint64_t initial, std::optional<std::uint64_t> total);
  void set_total(std::optional<std::uint64_t> total) { total_ = total; }
  // Counts a piece that moved; sends a message when a threshold is crossed.
  void account(std::uint64_t bytes);
  std::uint64_t transferred() const { return transferred_.load(); }
  // The closing message: `transferred` and `total` as given, speed by the same rule.
  void send_final(std::uint64_t transferred, std::uint64_t total, std::uint64_t speed_numerator);
  std::uint64_t speed(std::uint64_t numerator) const;

 private:
  void send(std::uint64_t transferred, std::optional<std::uint64_t> total, std::uint64_t speed);
  ChannelPtr channel_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> transferred_;
  std::atomic<std::uint64_t> threshold_;
  std::optional<std::uint64_t> total_;
};

// A box's JSON answer as an error: its non-empty `message`, else the whole body trimmed.
std::string reply_error_text(std::string_view body);

// A response header usable as text: visible ASCII and tab only, lower-cased; anything else reads as empty.
std::string header_lower_ascii(const std::optional<std::string>& value);

// `host` without its trailing "/" followed by `path`, checked as a URL, with the pairs appended as an
// application/x-www-form-urlencoded query. Fails with "宿主机地址不合法: " and the parser's text.
Result<std::string> box_url(std::string_view host, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace vornale
