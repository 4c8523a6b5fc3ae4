/*
 * Turns a crash into one trace-log record and then lets the earlier handling of that crash run.
 * The terminate handler and the signal handler both try to set panic_recorded, and whichever sets
 * it first writes the line. An uncaught exception usually passes through both: on_terminate
 * records it, the following abort() raises SIGABRT, and on_fatal_signal finds the flag set and
 * only passes the signal on.
 */
#include "support/panic_hook.hpp"

#include "support/trace_log.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>

namespace vornale {

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the UTF-8 sequence at s[i] and its code point; invalid bytes count as one non-space unit.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length, and a stray continuation byte such as 0x80
  // gives 0. For the bytes C2 A0 the length is 2, the lead leaves 2, and (2 << 6) | 0x20 makes
  // 0xA0, a no-break space.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid too. Returning 1 keeps the
  // caller's loop moving, and since 0xFFFD is no space the raw byte is copied unchanged.
  if (len == 0 || i + len > s.size()) { cp = 0xFFFD; return 1; }
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { cp = 0xFFFD; return 1; }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

std::terminate_handler previous_terminate = nullptr;

// One panic, one record: the terminate handler's abort() must not add the signal handler's line.
std::atomic<bool> panic_recorded{false};
// A lock inside the atomic could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

void on_terminate() {
  // The "?" stays in the location for anything but a Panic, and in both parts when terminate ran
  // without an exception or with one of an unlisted type.
  std::string loc = "?";
  std::string msg = "?";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing gives access to the exception by type. Panic must be caught before
      // std::exception, its base, or its location would be lost.
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      loc = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line());
      msg = p.what();
    } catch (const std::exception& ex) {
      msg = ex.what();
    } catch (const std::string& s) {
      msg = s;
    } catch (const char* s) {
      msg = s;
    } catch (...) {
    }
  }
  if (!panic_recorded.exchange(true)) trace_log_line(panic_line(loc, msg));
  if (previous_terminate) previous_terminate();
  // Reached when there is no earlier handler or when it returns, since a terminate handler must
  // not return.
  std::abort();
}

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to FATAL_SIGNALS: entry i holds the action that signal i had before installation.
struct sigaction previous_actions[sizeof(FATAL_SIGNALS) / sizeof(int)];

void on_fatal_signal(int sig) {
  // Only async-signal-safe calls here: a fixed line through write(2).
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                   : sig == SIGILL ? "SIGILL" : "SIGABRT";
  if (!panic_recorded.exchange(true)) {
    // The prefix has 23 characters and the longest name 7, so with the ending zero 31 of the 96
    // bytes are used.
    char line[96] = "panic loc=signal:0 msg=";
    std::strcat(line, name);
    trace_log_line_from_signal(line);
  }
  // The old action must be back before raise(). The signal is blocked while this handler runs, so
  // the raised one waits until the handler returns and then meets the old action.
  for (std::size_t i = 0; i < sizeof(FATAL_SIGNALS) / sizeof(int); ++i) {
    if (FATAL_SIGNALS[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
  }
  raise(sig);
}

}  // namespace

std::string panic_message_one_line(std::string_view message) {
  std::string out;
  // Each unit is copied whole or shrinks to one "_", so the result is never longer than the input.
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(message, i, cp);
    // One space character gives one "_" whatever its byte length: the three bytes of U+3000 become
    // a single "_", while two spaces in a row become two.
    if (is_unicode_space(cp)) out.push_back('_');
    else out.append(message.substr(i, n));
    i += n;
  }
  return out;
}

std::string panic_line(std::string_view location, std::string_view message) {
  return "panic loc=" + std::string(location) + " msg=" + panic_message_one_line(message);
}

void install_panic_hook() {
  static std::once_flag once;
  // A second pass would save on_terminate as its own predecessor, and it would then call itself
  // without end.
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < sizeof(FATAL_SIGNALS) / sizeof(int); ++i) {
      sigaction(FATAL_SIGNALS[i], &sa, &previous_actions[i]);
    }
  });
}

}  // namespace vornale
