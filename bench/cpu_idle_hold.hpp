#pragma once
// Latency benches keep the CPUs out of their deep idle states while they run, as latency tools commonly do: a
// request of 0 µs written to /dev/cpu_dma_latency holds for as long as the file stays open (root only). On a
// virtual machine a halted virtual CPU is woken through the host, and the thread that wakes it pays for that inside
// its own system call: the relay writing to a viewer whose reading thread sleeps pays for the reader's CPU waking,
// once per viewer, which on real hardware is a small fixed cost whatever that CPU's state. BENCH_DEEP_IDLE=1 leaves
// the CPUs as they are, to compare.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vornale::bench {

class CpuIdleHold {
 public:
  CpuIdleHold() {
    const char* deep = std::getenv("BENCH_DEEP_IDLE");
    if (deep && std::strcmp(deep, "1") == 0) return;
    fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const std::int32_t none = 0;
    if (fd_ >= 0 && ::write(fd_, &none, sizeof none) != static_cast<ssize_t>(sizeof none)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CpuIdleHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  CpuIdleHold(const CpuIdleHold&) = delete;
  CpuIdleHold& operator=(const CpuIdleHold&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vornale::bench
