#include "stream/adb/adb_warm.hpp"

#include "stream/adb/adb.hpp"
#include "support/blocking_job.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

namespace vornale {

void adb_warm_job(const std::filesystem::path& adb, const std::vector<std::string>& targets) {
  (void)run_command_with_timeout(Command{adb.string(), {"start-server"}, {}, {}}, ADB_SERVER_LIMIT, "adb start-server");
  for (const auto& target : targets) {
    if (target.find(':') == std::string::npos) continue;
    (void)run_command_with_timeout(Command{adb.string(), {"connect", target}, {}, {}}, ADB_CONNECT_LIMIT, "adb connect");
  }
}

void adb_warm_spawn(const std::filesystem::path& adb, std::vector<std::string> targets) {
  if (targets.size() > ADB_WARM_MAX_TARGETS) targets.resize(ADB_WARM_MAX_TARGETS);
  Runtime::global().spawn([adb, targets = std::move(targets)]() -> boost::asio::awaitable<void> {
    try {
      // On the command pool, each command with its deadline: a silent instance never holds the general pool.
      auto job = [&adb, &targets] { adb_warm_job(adb, targets); };
      co_await run_blocking_on(command_pool(), job);
    } catch (...) {
      // The warm-up reports nothing; a later stream runs the full checks anyway.
    }
  });
}

}  // namespace vornale
