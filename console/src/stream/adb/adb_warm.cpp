#include "stream/adb/adb_warm.hpp"

#include "stream/adb/adb.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

namespace vornale {

void adb_warm_job(const std::filesystem::path& adb, const std::vector<std::string>& targets) {
  (void)run_command_with_timeout(Command{adb.string(), {"start-server"}, {}, {}}, ADB_NO_LIMIT, "adb start-server");
  for (const auto& target : targets) {
    if (target.find(':') == std::string::npos) continue;
    (void)run_command_with_timeout(Command{adb.string(), {"connect", target}, {}, {}}, ADB_NO_LIMIT, "adb connect");
  }
}

void adb_warm_spawn(const std::filesystem::path& adb, std::vector<std::string> targets) {
  if (targets.size() > ADB_WARM_MAX_TARGETS) targets.resize(ADB_WARM_MAX_TARGETS);
  Runtime::global().spawn([adb, targets = std::move(targets)]() -> boost::asio::awaitable<void> {
    try {
      co_await run_blocking([&] { adb_warm_job(adb, targets); });
    } catch (...) {
      // The warm-up reports nothing; a later stream runs the full checks anyway.
    }
  });
}

}  // namespace vornale
