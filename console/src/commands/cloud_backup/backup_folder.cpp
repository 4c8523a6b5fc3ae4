/*
 * Serves a download dialog's folder needs: it reports free space and leftover partial files,
 * deletes one partial, and shows a file in the file manager. The functions share no state and look
 * at the disk afresh on each call. Inspecting and removing both go through checked_dir, so they
 * treat a folder path alike. Names listed by the first can be handed to the second.
 */
#include "commands/cloud_backup/backup_folder.hpp"

#include "db/text_trim.hpp"
#include "support/backup_name.hpp"
#include "support/utf8_lossy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vornale {

namespace {

constexpr const char* BAD_DIR_TEXT = "保存目录无效";

// Returns the trimmed path, which callers must use from here on in place of their raw input.
std::optional<std::string> checked_dir(const std::string& dir) {
  const std::string d(trim_unicode_space(dir));
  struct stat st {};
  if (d.empty() || ::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return d;
}

bool ends_with_part(const std::string& s) { return s.size() >= 5 && s.compare(s.size() - 5, 5, ".part") == 0; }

struct Partial {
  std::string name;
  std::uint64_t bytes;
  std::int64_t modified_ms;
};

}  // namespace

Result<OrderedJson> backup_inspect_dir(const std::string& dir) {
  auto d = checked_dir(dir);
  if (!d) return fail(BAD_DIR_TEXT);
  std::uint64_t free_bytes = 0;
  struct statvfs vfs {};
  // Counts the blocks open to ordinary users, leaving out those reserved for root: 1000 blocks of
  // 4096 bytes give 4096000. If the query fails, 0 is reported and the listing still goes on.
  if (::statvfs(d->c_str(), &vfs) == 0) free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  DIR* listing = ::opendir(d->c_str());
  if (!listing) return fail(std::string("读取目录失败: ") + std::strerror(errno));
  std::vector<Partial> found;
  while (dirent* e = ::readdir(listing)) {
    const std::string name = utf8_lossy(e->d_name);
    if (!ends_with_part(name)) continue;
    struct stat st {};
    // Uses the raw directory entry, since the lossy name may differ from the one on disk. Links
    // are not followed, so a link ending in ".part" is skipped, as are folders.
    if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Whole milliseconds: 1700000000 s and 250000000 ns give 1700000000250. Times before 1970
    // become 0.
    const std::int64_t ms = st.st_mtim.tv_sec < 0 ? 0
                                                  : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                        st.st_mtim.tv_nsec / 1000000;
    found.push_back({name, static_cast<std::uint64_t>(st.st_size), ms});
  }
  ::closedir(listing);
  // Newest first; files with equal times keep the order in which they were read.
  std::stable_sort(found.begin(), found.end(), [](const Partial& a, const Partial& b) { return a.modified_ms > b.modified_ms; });
  OrderedJson partials = OrderedJson::array();
  for (const auto& p : found) {
    OrderedJson e;
    e["name"] = p.name;
    // Cuts the five characters of ".part": "a.zip.part" gives "a.zip".
    e["target"] = p.name.substr(0, p.name.size() - 5);
    e["bytes"] = p.bytes;
    e["modifiedMs"] = p.modified_ms;
    partials.push_back(std::move(e));
  }
  OrderedJson reply;
  reply["freeBytes"] = free_bytes;
  reply["partials"] = std::move(partials);
  return reply;
}

Result<void> backup_remove_partial(const std::string& dir, const std::string& name) {
  const std::string trimmed(trim_unicode_space(name));
  // The suffix check comes first, so this command cannot be used to delete a finished package.
  if (!ends_with_part(trimmed)) return fail("只能删除 .part 残片");
  auto accepted = validate_backup_name(trimmed);
  if (!accepted) return accepted.failure();
  auto d = checked_dir(dir);
  if (!d) return fail(BAD_DIR_TEXT);
  // Joins the accepted name rather than the raw argument.
  const std::string path = *d + "/" + *accepted;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("文件不存在");
  if (::unlink(path.c_str()) != 0) return fail(std::string("删除残片失败: ") + std::strerror(errno));
  return {};
}

Result<void> backup_reveal_file(AppHandle* app, const std::string& path) {
  const std::string p(trim_unicode_space(path));
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return fail("文件不存在");
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) return fail(std::strerror(errno));
  // Without an app handle nothing is shown and the call still succeeds.
  if (app) app->reveal_in_file_manager(resolved);
  return {};
}

}  // namespace vornale
