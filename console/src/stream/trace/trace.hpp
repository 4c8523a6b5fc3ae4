#pragma once
// Stream trace writers: one text line per step of a connection attempt, per summary and per single event,
// written through trace_log_line. Spans are shared by the tasks of one attempt.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

using TracePairs = std::vector<std::pair<std::string, std::string>>;

class TraceSpan {
 public:
  TraceSpan(std::string lane, std::string key, std::uint64_t attempt);

  const std::string& lane() const { return lane_; }
  const std::string& key() const { return key_; }
  std::uint64_t attempt() const { return attempt_; }

 private:
  friend void stream_trace_step(const std::shared_ptr<TraceSpan>&, std::string_view, const TracePairs&);
  friend void stream_trace_summary(const std::shared_ptr<TraceSpan>&, bool, const TracePairs&);

  const std::string lane_;
  const std::string key_;
  const std::uint64_t attempt_;
  const std::chrono::steady_clock::time_point begin_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_step_;           // guarded by mutex_
  std::vector<std::pair<std::string, std::uint64_t>> steps_;  // guarded by mutex_: phase, d in ms
  std::atomic<bool> summarized_{false};
};

using TraceSpanPtr = std::shared_ptr<TraceSpan>;

// Every Unicode white-space character becomes "_", so a value stays one token of its line.
std::string trace_token(std::string_view value);

// Control characters (C0, DEL, C1) written as \xHH or \u00HH, so a caller's value (a device key from a
// query, a page's mark) can never end a line or inject one; everything else is copied.
std::string trace_escape_controls(std::string_view value);

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t trace_wall_ms();

TraceSpanPtr stream_trace_begin(std::string_view lane, std::string_view key, std::uint64_t attempt);
// A null span writes nothing (callers outside an attempt).
void stream_trace_step(const TraceSpanPtr& span, std::string_view phase, const TracePairs& pairs = {});
void stream_trace_summary(const TraceSpanPtr& span, bool ok, const TracePairs& pairs = {});
void stream_trace_event(std::string_view lane, std::string_view key, std::string_view event,
                        const TracePairs& pairs = {});

// A timing mark of the web interface (lane "fe"): ts 0 means now; d and t are both `ms`.
void write_frontend_mark(std::string_view key, std::string_view mark, std::uint64_t ms, std::uint64_t ts,
                         const std::optional<std::string>& info);

}  // namespace vornale
