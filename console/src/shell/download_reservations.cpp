#include "shell/download_reservations.hpp"

#include "shell/download_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vornale {

namespace {

// A name found free and then taken by another program before it is created is looked up again; the bound only
// ends a folder that answers "absent" to the look-up but "exists" to the creation.
constexpr int MAX_RESERVE_ATTEMPTS = 64;

}  // namespace

Result<std::filesystem::path> DownloadReservations::reserve(const std::filesystem::path& folder,
                                                            std::string_view suggested) {
  std::error_code ec;
  // WebKit does not make a missing download folder: the download would fail while the folder is simply not
  // there yet.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Could not create the download folder " + folder.string() + ": " + ec.message());
  for (int attempt = 0; attempt < MAX_RESERVE_ATTEMPTS; ++attempt) {
    const std::filesystem::path target = download_destination(folder, suggested, held_);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      held_.insert(target);
      return target;
    }
    if (errno != EEXIST) return fail("Could not create " + target.string() + ": " + std::strerror(errno));
  }
  return fail("Could not find a free name for " + std::string(suggested) + " in " + folder.string());
}

void DownloadReservations::release(const std::filesystem::path& file, bool failed) {
  if (held_.erase(file) == 0 || !failed) return;
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular) return;
  if (std::filesystem::file_size(file, ec) == 0 && !ec) std::filesystem::remove(file, ec);
}

}  // namespace vornale
