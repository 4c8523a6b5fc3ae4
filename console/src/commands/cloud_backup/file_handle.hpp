#pragma once
// A file descriptor owned by a transfer and its blocking work: closed when the last holder lets go.
#include <unistd.h>

namespace vornale {

struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace vornale
