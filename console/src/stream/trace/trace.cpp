/*
 * Writes trace lines made of name=value fields separated by spaces. A span covers one attempt:
 * beginning it writes a line, its steps add timings under the span's mutex, and the summary
 * reports the slowest of them once. Events and frontend marks need no span and go straight to the
 * log. Durations come from the steady clock and timestamps from the wall clock, so a clock change
 * does not distort the durations. Text is cleaned on the way in, either by replacing white space
 * or by escaping control characters.
 */
#include "stream/trace/trace.hpp"

#include "support/trace_log.hpp"

#include <algorithm>

namespace vornale {

namespace {

using Clock = std::chrono::steady_clock;

// The result is unsigned, so a reversed pair gives 0 instead of a huge number. Fractions are cut:
// 1.9 ms gives 1.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Length of the white-space character at the start of s, or 0.
std::size_t white_space_len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // The multi-byte cases match UTF-8 sequences, here U+0085 and U+00A0. The size is tested before
  // the later bytes are read, so a sequence cut off at the end counts as ordinary text.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The value is made a single token, since a space inside it would look like the start of another
// field. The name is written as given, so callers must pass one without spaces or clean it first.
void append_pair(std::string& line, std::string_view name, std::string_view value) {
  line.push_back(' ');
  line.append(name);
  line.push_back('=');
  line.append(trace_token(value));
}

}  // namespace

// last_step_ copies begin_, so begin_ has to be declared before it in the class; members are
// initialised in declaration order.
TraceSpan::TraceSpan(std::string lane, std::string key, std::uint64_t attempt)
    : lane_(std::move(lane)), key_(std::move(key)), attempt_(attempt), begin_(Clock::now()), last_step_(begin_) {}

// One underscore stands for one white-space character, however many bytes it has: "a b" gives a_b,
// and two spaces give two underscores. Other bytes pass unchanged.
std::string trace_token(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    if (const std::size_t n = white_space_len(value.substr(i)); n > 0) {
      out.push_back('_');
      i += n;
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

std::string trace_escape_controls(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // Advancing i here consumes the second byte, which would otherwise be copied as a stray one.
      const auto d = static_cast<unsigned char>(value[++i]);  // U+0080..U+009F, NEL among them
      out += "\\u00";
      out.push_back(HEX[d >> 4]);
      out.push_back(HEX[d & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::uint64_t trace_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, as the fields are unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TraceSpanPtr stream_trace_begin(std::string_view lane, std::string_view key, std::uint64_t attempt) {
  auto span = std::make_shared<TraceSpan>(std::string(lane), std::string(key), attempt);
  trace_log_line("ts=" + std::to_string(trace_wall_ms()) + " lane=" + trace_escape_controls(span->lane()) +
                 " key=" + trace_escape_controls(span->key()) + " att=" + std::to_string(attempt) + " ev=begin");
  return span;
}

// A null span makes this a no-op. In the line, d is the time since the previous step and t the
// time since the beginning: steps at 40 and 100 ms write d=40 t=40, then d=60 t=100.
void stream_trace_step(const TraceSpanPtr& span, std::string_view phase, const TracePairs& pairs) {
  if (!span) return;
  const auto now = Clock::now();
  std::uint64_t d = 0;
  {
    // Reading and moving last_step_ under one lock keeps steps from different threads from
    // counting the same interval twice. The line is built after the lock is released.
    std::lock_guard lock(span->mutex_);
    d = ms_between(span->last_step_, now);
    span->last_step_ = now;
    span->steps_.emplace_back(std::string(phase), d);
  }
  std::string line = "ts=" + std::to_string(trace_wall_ms()) + " lane=" + trace_escape_controls(span->lane_) +
                     " key=" + trace_escape_controls(span->key_) + " att=" + std::to_string(span->attempt_) +
                     " ev=step ph=" + trace_escape_controls(phase) + " d=" + std::to_string(d) +
                     " t=" + std::to_string(ms_between(span->begin_, now));
  // At most four pairs, so a step line stays short.
  for (std::size_t i = 0; i < pairs.size() && i < 4; ++i) append_pair(line, pairs[i].first, pairs[i].second);
  trace_log_line(line);
}

void stream_trace_summary(const TraceSpanPtr& span, bool ok, const TracePairs& pairs) {
  // The exchange lets only the first summary through, so a second call for the same span writes
  // nothing.
  if (!span || span->summarized_.exchange(true)) return;
  const auto now = Clock::now();
  std::vector<std::pair<std::string, std::uint64_t>> steps;
  {
    std::lock_guard lock(span->mutex_);
    steps = span->steps_;
  }
  // Sorts a copy, slowest first, and equal times keep their order. Steps a=5, b=90, c=5, d=40 give
  // slow=b:90,d:40,a:5.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string slow;
  for (std::size_t i = 0; i < steps.size() && i < 3; ++i) {
    if (i > 0) slow.push_back(',');
    slow += steps[i].first + ":" + std::to_string(steps[i].second);
  }
  std::string line = "ts=" + std::to_string(trace_wall_ms()) + " lane=" + trace_escape_controls(span->lane_) +
                     " key=" + trace_escape_controls(span->key_) + " att=" + std::to_string(span->attempt_) +
                     " ev=summary ok=" + (ok ? "true" : "false") +
                     " t=" + std::to_string(ms_between(span->begin_, now)) + " slow=" + trace_escape_controls(slow);
  // The first pair only.
  if (!pairs.empty()) append_pair(line, pairs[0].first, pairs[0].second);
  trace_log_line(line);
}

// Uses tokens for its fields, so white space in a key becomes underscores here, whereas span lines
// keep its spaces. Pairs are written without the limits that steps and summaries have.
void stream_trace_event(std::string_view lane, std::string_view key, std::string_view event,
                        const TracePairs& pairs) {
  std::string line = "ts=" + std::to_string(trace_wall_ms()) + " lane=" + trace_token(lane) +
                     " key=" + trace_token(key) + " ev=" + trace_token(event);
  for (const auto& [name, value] : pairs) append_pair(line, trace_token(name), value);
  trace_log_line(line);
}

void write_frontend_mark(std::string_view key, std::string_view mark, std::uint64_t ms, std::uint64_t ts,
                         const std::optional<std::string>& info) {
  const std::uint64_t rt = trace_wall_ms();
  // A ts of 0 means no time was given, and the local time takes its place. The local time is also
  // written as rt, so both clocks can be compared. A mark has a single duration, which serves as
  // both d and t.
  std::string line = "ts=" + std::to_string(ts == 0 ? rt : ts) + " lane=fe key=" + trace_escape_controls(key) +
                     " ev=step ph=" + trace_escape_controls(mark) + " d=" + std::to_string(ms) +
                     " t=" + std::to_string(ms) + " rt=" + std::to_string(rt);
  if (info) append_pair(line, "info", *info);
  trace_log_line(line);
}

}  // namespace vornale
