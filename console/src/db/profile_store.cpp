#include "db/profile_store.hpp"

#include "db/beneath_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROFILE_SCHEMA = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS real_profile (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  note TEXT,
  source TEXT NOT NULL,
  source_device TEXT,
  android_ver INTEGER NOT NULL DEFAULT 0,
  brand TEXT,
  model TEXT,
  custom_json TEXT,
  devdata_json TEXT,
  payload_format TEXT,
  field_sources TEXT,
  import_ext TEXT,
  detect_basis TEXT,
  stored_path TEXT,
  pack_size INTEGER,
  pack_sha256 TEXT,
  pack_manifest TEXT,
  use_count INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  fingerprint TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_profile_kind ON real_profile(kind, android_ver);
CREATE INDEX IF NOT EXISTS idx_profile_use ON real_profile(use_count DESC);
CREATE INDEX IF NOT EXISTS idx_profile_fp ON real_profile(fingerprint);
-- The page's default order (most used first) read straight from an index in every bucket, and the bucket
-- counts from one index alone, without visiting the rows.
CREATE INDEX IF NOT EXISTS idx_profile_use_id ON real_profile(use_count DESC, id);
CREATE INDEX IF NOT EXISTS idx_profile_kind_use ON real_profile(kind, use_count DESC, id);
CREATE INDEX IF NOT EXISTS idx_profile_ver_use ON real_profile(kind, android_ver, use_count DESC, id);
CREATE INDEX IF NOT EXISTS idx_profile_counts ON real_profile(enabled, kind, android_ver, use_count, last_used_at);
CREATE TABLE IF NOT EXISTS real_profile_usage (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  device TEXT NOT NULL,
  host_ip TEXT,
  api_port TEXT,
  ok INTEGER NOT NULL,
  message TEXT,
  used_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_profile ON real_profile_usage(profile_id, used_at DESC);
)sql";

constexpr std::size_t INCOMING_RANDOM_CHARS = 6;

bool is_unfinished_copy_name(std::string_view name) {
  return name.size() == PROFILE_INCOMING_PREFIX.size() + INCOMING_RANDOM_CHARS &&
         name.substr(0, PROFILE_INCOMING_PREFIX.size()) == PROFILE_INCOMING_PREFIX;
}

// Calls on_entry with the name of each entry of an opened folder; the descriptor stays the caller's.
template <typename OnEntry>
void for_each_entry(int folder, OnEntry on_entry) {
  // A listing of its own, not a duplicate sharing the caller's read position.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") on_entry(name);
  }
  ::closedir(dir);
}

// Removes the regular files named like an unfinished copy from an opened folder; links are left alone.
void remove_unfinished_copies_in(int folder) {
  std::vector<std::string> leftovers;
  for_each_entry(folder, [&](std::string_view name) {
    if (is_unfinished_copy_name(name)) leftovers.emplace_back(name);
  });
  for (const auto& name : leftovers) {
    struct stat st {};
    // One that cannot go now is tried again at the next opening.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(folder, name.c_str(), 0);
    }
  }
}

// Copies that an import killed mid-copy left under their temporary names, in the folders imports write to:
// raws/v2 and each version folder of packs/v3. Nothing refers to them, and nothing else would remove them.
// Folders are reached without following links, so nothing outside the library is ever removed.
void remove_unfinished_copies(const fs::path& root) {
  if (UniqueFd raws = folder_beneath_root(root, "raws/v2")) remove_unfinished_copies_in(raws.get());
  UniqueFd packs = folder_beneath_root(root, "packs/v3");
  if (!packs) return;
  std::vector<std::string> versions;
  for_each_entry(packs.get(), [&](std::string_view name) { versions.emplace_back(name); });
  for (const auto& name : versions) {
    if (UniqueFd version = subfolder_no_link(packs.get(), name.c_str())) remove_unfinished_copies_in(version.get());
  }
}

}  // namespace

Result<ProfileStore> profile_store_open(const fs::path& root) {
  for (const char* sub : PROFILE_SUBFOLDERS) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
    if (ec) return fail(std::string("创建目录 ") + sub + " 失败:" + ec.message());
  }
  remove_unfinished_copies(root);
  auto conn = sqlite::Connection::open(root / PROFILE_DB_FILE);
  if (!conn) return conn.failure();
  if (auto r = conn->exec(PROFILE_SCHEMA); !r) return fail("初始化参数库失败:" + r.error());
  return ProfileStore{root, std::move(*conn)};
}

std::string profile_local_time_text(sqlite::Connection& db) {
  auto text = sqlite::query_text(db, "SELECT datetime('now','localtime')");
  if (!text || !*text) return {};
  return **text;
}

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path name = it->path().filename();
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) {  // links followed
      if (auto r = copy_dir_recursive(it->path(), to / name); !r) return r;
      continue;
    }
    std::error_code exists_ec;
    if (fs::exists(fs::symlink_status(to / name, exists_ec))) continue;
    std::error_code copy_ec;
    fs::copy_file(it->path(), to / name, fs::copy_options::none, copy_ec);  // a failed copy is skipped
  }
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace vornale
