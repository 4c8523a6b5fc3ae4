#pragma once
// The device-profile library's folder: <root>/realprofile.sqlite3 (WAL) and the folders of stored packs,
// raw parameter files, snapshots and exports. Paths in the database are relative to the root.
#include "db/sqlite.hpp"
#include "support/guarded.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

inline constexpr const char* PROFILE_DB_FILE = "realprofile.sqlite3";
inline constexpr const char* PROFILE_STATE_LOCKED_TEXT = "state is locked";
inline constexpr std::array<const char*, 4> PROFILE_SUBFOLDERS = {"packs/v3", "raws/v2", "snapshots/v2", "exports"};
// A copy into the library is written under this prefix and six random characters, then renamed to its digest.
inline constexpr std::string_view PROFILE_INCOMING_PREFIX = ".incoming-";

struct ProfileStore {
  std::filesystem::path root;  // as opened, not made absolute
  sqlite::Connection db;       // owned
};

// Registered by storage initialisation once the store opened; commands report a broken lock as
// "state is locked".
struct PendingUsage;
struct ProfileLibraryState {
  explicit ProfileLibraryState(ProfileStore s) : store(std::move(s)) {}
  Guarded<ProfileStore> store;
  // Usage records waiting for their commit, and whether a worker is committing them (see profile_usage).
  std::mutex usage_mutex;
  std::vector<std::shared_ptr<PendingUsage>> usage_pending;
  bool usage_committing = false;
};

// Creates the folders, removes copies left unfinished by an import that was cut short, opens the database and
// runs the schema batch. Failures: "创建目录 {} 失败:{}", SQLite's open error alone, or "初始化参数库失败:{}".
Result<ProfileStore> profile_store_open(const std::filesystem::path& root);

// "YYYY-MM-DD HH:MM:SS" of now in local time from the profile database; empty when the query fails.
std::string profile_local_time_text(sqlite::Connection& db);

// Copies a folder tree; files already present at the destination are kept as they are, and a file that
// cannot be copied is skipped. Fails on a folder that cannot be created or listed.
Result<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vornale
