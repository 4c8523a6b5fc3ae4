#include "commands/real_profile/profile_export.hpp"

#include "commands/real_profile/profile_record.hpp"
#include "db/beneath_root.hpp"
#include "db/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNSAFE_NAME_CHARS = "\\/:*?\"<>|";
constexpr std::size_t COPY_CHUNK_BYTES = 256 * 1024;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

std::string stem_of(const std::string& name) {
  std::string stem = name;
  for (char& c : stem) {
    if (UNSAFE_NAME_CHARS.find(c) != std::string_view::npos) c = '_';
  }
  return stem;
}

std::string stored_extension(const std::string& stored_path) {
  const auto slash = stored_path.find_last_of('/');
  const std::string last = slash == std::string::npos ? stored_path : stored_path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "bin";
  return last.substr(dot + 1);
}

// The name with " (n)" before its extension; the extension is what follows the last ".".
std::string numbered(const std::string& file_name, int n) {
  if (n == 0) return file_name;
  const auto dot = file_name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos) return file_name + suffix;
  return file_name.substr(0, dot) + suffix + file_name.substr(dot);
}

// The errno of a failed write, 0 once every byte is written.
int write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

Result<void> write_text_file(const fs::path& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(EXPORT_FAILED + errno_text(errno));
  if (const int e = write_all(fd, text.data(), text.size()); e != 0) {
    ::close(fd);
    return fail(EXPORT_FAILED + errno_text(e));
  }
  if (::close(fd) != 0) return fail(EXPORT_FAILED + errno_text(errno));
  return {};
}

// The stored file opened for reading when it is a regular file below the root reached without any link, the
// file itself included; an empty descriptor otherwise, so the export skips it as it skips a missing file.
UniqueFd open_stored_source(const fs::path& root, const std::string& stored_path, struct stat& st) {
  auto entry = entry_beneath_root(root, stored_path);
  if (!entry) return UniqueFd();
  // Not blocking, so that a pipe put where the file should be is refused below instead of waited on.
  UniqueFd fd(::openat(entry->folder.get(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// Copies an opened file over the target, which takes the source's permission bits when it is created.
Result<void> copy_to_file(int source, mode_t mode, const fs::path& target) {
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777));
  if (!out) return fail(EXPORT_FAILED + errno_text(errno));
  std::vector<char> buf(COPY_CHUNK_BYTES);
  for (;;) {
    const ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EXPORT_FAILED + errno_text(errno));
    }
    if (n == 0) break;
    if (const int e = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); e != 0) {
      return fail(EXPORT_FAILED + errno_text(e));
    }
  }
  if (::close(out.release()) != 0) return fail(EXPORT_FAILED + errno_text(errno));
  return {};
}

}  // namespace

std::string export_file_name(const std::string& name, const std::optional<std::string>& stored_path) {
  return stem_of(name) + "." + (stored_path ? stored_extension(*stored_path) : std::string("json"));
}

Result<Json> profile_export(ProfileLibraryState& library, const std::vector<std::string>& ids) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  ProfileStore& store = **lock;
  const fs::path folder = store.root / "exports";
  std::map<std::string, std::string> written;  // file name -> id of the profile written there in this call
  Json out = Json::array();
  for (const auto& id : ids) {
    auto loaded = profile_load(store.db, id);
    if (!loaded) return loaded.failure();
    if (!*loaded) continue;
    const auto& profile = **loaded;
    const std::optional<std::string> stored_path =
        profile["storedPath"].is_string() ? std::optional(profile["storedPath"].get<std::string>()) : std::nullopt;
    // A stored path that leaves the root, directly or through a link, is skipped like a missing file: only
    // the library's own files go out.
    UniqueFd source;
    struct stat source_st {};
    if (stored_path) {
      source = open_stored_source(store.root, *stored_path, source_st);
      if (!source) continue;
    }
    const std::string base = export_file_name(profile["name"].get<std::string>(), stored_path);
    std::string file_name;
    for (int n = 0;; ++n) {
      file_name = numbered(base, n);
      auto it = written.find(file_name);
      if (it == written.end() || it->second == id) break;
    }
    written[file_name] = id;
    const fs::path target = folder / file_name;
    if (stored_path) {
      if (auto r = copy_to_file(source.get(), source_st.st_mode, target); !r) return r.failure();
    } else {
      const auto& custom = profile["customJson"];
      if (auto r = write_text_file(target, custom.is_string() ? custom.get<std::string>() : ""); !r) {
        return r.failure();
      }
    }
    out.push_back(path_text(target));
  }
  return out;
}

}  // namespace vornale
