/*
 * Copies and hashes in one loop over the same buffer, then either gives the temporary file its
 * digest name or removes it. The order matters: permissions are set while the file is still open,
 * and fsync and close must succeed before the rename. Fd closes descriptors on early returns, and
 * release hands one over where close is called by hand.
 */
#include "commands/real_profile/content_store.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "db/profile_store.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Sole owner of a descriptor. A copy would close the same number twice, and the second close could
// hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop moves on by what was taken. On false, errno
// still holds the cause for the caller's message.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<StoredFile> store_by_digest(const fs::path& source, const fs::path& folder, const std::string& extension,
                                   const char* save_failed_prefix) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(OPEN_FILE_FAILED + errno_text(errno));
  struct stat st {};
  const mode_t mode = ::fstat(in.get(), &st) == 0 ? (st.st_mode & 07777) : 0644;

  // mkostemp replaces the X's in place, so temp then holds the real name. Using the target folder
  // keeps the later rename within one directory.
  std::string temp = (folder / (std::string(PROFILE_INCOMING_PREFIX) + "XXXXXX")).string();
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return fail(save_failed_prefix + errno_text(errno));
  // Callers build the text from errno in the argument, before close and unlink here can change it.
  auto give_up = [&](std::string text) -> Result<StoredFile> {
    ::close(out.release());
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  (void)::fchmod(out.get(), mode);  // like a plain copy; a refusal leaves the temporary file's 0600

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(DIGEST_CHUNK_BYTES);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) {
      return give_up(save_failed_prefix + errno_text(errno));
    }
  }
  // On disk before it is named, so that not even a power cut leaves a short file under a digest name.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    // Saved before unlink can overwrite it. When fsync is what failed, close was not reached and
    // Fd's destructor closes the file.
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(save_failed_prefix + errno_text(e));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  const std::string digest = hex_text(md, len);

  StoredFile stored{digest, folder / (digest + "." + extension)};
  struct stat existing {};
  if (::lstat(stored.path.c_str(), &existing) == 0) {
    ::unlink(temp.c_str());  // the same content is already there
    return stored;
  }
  // Should another import create this name after the check above, rename replaces that file with
  // one of the same digest.
  if (::rename(temp.c_str(), stored.path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(save_failed_prefix + errno_text(e));
  }
  return stored;
}

}  // namespace vornale
