/*
 * Replaces an install folder with the contents of a ZIP package. The steps build on one another:
 * check that the folder may be replaced, make a staging folder beside it, unpack into a new
 * folder, then exchange the two and keep the old one under a suffix. Unpacking vets each entry's
 * name and type before writing it, and the install marker is required both of the folder to
 * replace and of the unpacked tree. A failure leaves partly written folders in place, so removing
 * them falls to the caller.
 */
#include "commands/updater/package_install.hpp"

#include "support/self_install.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must follow the failed call with nothing between that could change it.
std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// Entry names stay below the folder: relative, no "..", no empty or "." components but a trailing "/".
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::string_view rest = name;
  // Only one trailing slash is dropped: "a/b/" passes as "a/b", while "a//" leaves "a/", whose
  // last component is empty and refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using ZipFilePtr = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

}  // namespace

// The parent must be writable too, because the staging folder is created there and the swap
// renames entries in it. An error while looking for the marker counts as no marker.
Result<void> check_install_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / INSTALL_MARKER, ec)) {
    return fail(std::string(NOT_AN_INSTALL_FOLDER_TEXT) + "（" + folder.string() + "）");
  }
  if (access(folder.c_str(), W_OK) != 0) return fail(errno_text("cannot write", folder));
  if (access(folder.parent_path().c_str(), W_OK) != 0) return fail(errno_text("cannot write", folder.parent_path()));
  return {};
}

Result<fs::path> make_staging_folder(const fs::path& install_folder) {
  // mkdtemp fills in the X's in place, so the string must be writable and holds the real name
  // afterwards. A folder "app" gives a name such as ".app.update-a1B2c3".
  std::string pattern = (install_folder.parent_path() / ("." + install_folder.filename().string() + ".update-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return fail(errno_text("cannot create a staging folder beside", install_folder));
  return fs::path(pattern);
}

Result<void> unpack_package(const fs::path& zip_path, const fs::path& into) {
  int err = 0;
  // The archive is only read, so zip_discard closes it without trying to write anything back.
  ZipPtr archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &err), zip_discard);
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("the package is not a readable ZIP archive: " + text);
  }
  // Plain mkdir fails if the folder exists, so the package is not mixed with older files.
  if (mkdir(into.c_str(), 0755) != 0) return fail(errno_text("cannot create", into));
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buf(1 << 20);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag returns the stored name bytes without conversion, and those same bytes are both
    // checked and used as the path.
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) return fail("the package has an unreadable entry name");
    const std::string name = raw_name;
    if (!safe_entry_name(name)) return fail("the package has an unsafe entry name: " + name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Archives made on Unix keep the file mode in the upper 16 bits: 0x81A40000 gives 0x81A4,
    // octal 0100644, a regular file with 0644. For other systems the mode is 0 and the type checks
    // are skipped.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const bool is_dir = name.back() == '/';
    if (mode != 0) {
      const mode_t type = mode & S_IFMT;
      if (type == S_IFLNK) return fail("the package holds a link: " + name);
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return fail("the package holds a special file: " + name);
      // A stated directory type must agree with the trailing slash. Type 0, where only permission
      // bits were stored, is accepted.
      if ((type == S_IFDIR) != is_dir && type != 0) return fail("the package has an inconsistent entry: " + name);
    }
    const fs::path target = into / name;
    if (is_dir) {
      auto made = make_dirs(target);
      if (!made) return made;
      continue;
    }
    // An archive need not list its folders, or may list them after their files.
    auto made = make_dirs(target.parent_path());
    if (!made) return made;
    // Only the permission bits a program needs: never set-id or sticky bits.
    const mode_t perm = mode ? ((mode & 0755) | 0600) : 0644;
    // O_EXCL makes a second entry with the same name fail instead of overwriting the first. For
    // the mode, 04755 becomes 0755, 0444 becomes 0644, and an unknown mode gives 0644.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return fail(errno_text("cannot create", target));
    ZipFilePtr in(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
    bool ok = static_cast<bool>(in);
    std::string why = ok ? "" : std::string(zip_strerror(archive.get()));
    while (ok) {
      const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
      if (got < 0) {
        ok = false;
        why = zip_file_strerror(in.get());
        break;
      }
      if (got == 0) break;
      // write may take fewer bytes than asked, so the rest is offered again from the new offset.
      for (zip_int64_t off = 0; off < got;) {
        const ssize_t w = write(fd, buf.data() + off, static_cast<std::size_t>(got - off));
        if (w < 0) {
          ok = false;
          why = std::strerror(errno);
          break;
        }
        off += w;
      }
    }
    // Failures above only leave the loops, so the descriptor is closed on those paths too. Closing
    // can itself report a write error, which is used only if no earlier reason is held.
    if (close(fd) != 0 && ok) {
      ok = false;
      why = std::strerror(errno);
    }
    if (!ok) return fail("cannot unpack " + name + ": " + why);
    fchmodat(AT_FDCWD, target.c_str(), perm, 0);  // the umask must not change what the package says
  }
  std::error_code ec;
  if (!fs::is_regular_file(into / INSTALL_MARKER, ec)) return fail("the package holds no install marker");
  return {};
}

// An error from the exchange means the swap did not succeed; an error after it means the new
// install is already in place and only keeping the old one failed.
Result<void> swap_in_package(const fs::path& unpacked, const fs::path& install_folder) {
  auto swapped = exchange_folders(unpacked, install_folder);
  if (!swapped) return swapped;
  // Called as soon as the exchange succeeded, so a later failure to rename the old folder does not
  // suppress it.
  note_update_installed();
  // `unpacked` now holds the old install: keep it beside the new one.
  fs::path previous = install_folder;
  previous += PREVIOUS_SUFFIX;
  std::error_code ec;
  fs::remove_all(previous, ec);
  // This call overwrites the error code of the removal. If removal left files behind, renaming
  // onto a folder that is not empty fails, so the problem still shows here.
  fs::rename(unpacked, previous, ec);
  if (ec) return fail("cannot keep the previous install as " + previous.string() + ": " + ec.message());
  return {};
}

}  // namespace vornale
