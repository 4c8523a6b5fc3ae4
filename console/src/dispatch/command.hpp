#pragma once
// A row of the command table: the name the page calls, its owning subsystem, its mode and its entry body.
// A body reads its arguments through Args (in its handler's parameter order) and returns the reply.
#include "dispatch/args.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace vornale {

enum class Mode : std::uint8_t { SYNC, ASYNC };

using Reply = Result<Json>;
using SyncBody = Reply (*)(Args&);
using AsyncBody = boost::asio::awaitable<Reply> (*)(Args&);

struct CommandRow {
  std::string_view name;
  std::uint8_t subsystem;
  Mode mode;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
  // A synchronous body that may block for long (large file work): it runs on a blocking worker instead of the
  // calling thread, and answers from there.
  bool on_worker = false;
};

constexpr CommandRow sync_command(std::string_view name, std::uint8_t subsystem, SyncBody body) {
  return CommandRow{name, subsystem, Mode::SYNC, body, nullptr};
}
constexpr CommandRow worker_sync_command(std::string_view name, std::uint8_t subsystem, SyncBody body) {
  return CommandRow{name, subsystem, Mode::SYNC, body, nullptr, true};
}
constexpr CommandRow async_command(std::string_view name, std::uint8_t subsystem, AsyncBody body) {
  return CommandRow{name, subsystem, Mode::ASYNC, nullptr, body};
}

}  // namespace vornale
