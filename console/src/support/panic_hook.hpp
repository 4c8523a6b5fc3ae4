#pragma once
// Records every crash of any thread as one trace-log line "panic loc={} msg={}" before the usual report.
// C++ has no panic hook: uncaught exceptions (the terminate handler) and fatal signals stand in for it.
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornale {

// An unrecoverable fault that knows where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Replaces every Unicode whitespace character of a UTF-8 text by "_", so the record stays one line.
std::string panic_message_one_line(std::string_view message);

// "panic loc=<file>:<line> msg=<message>"
std::string panic_line(std::string_view location, std::string_view message);

// Installs the terminate handler and the fatal-signal handlers once; each keeps and then calls the handler
// that was in place before it (by default the usual report and abort).
void install_panic_hook();

}  // namespace vornale
