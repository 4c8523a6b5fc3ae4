#pragma once
// Kernel arrival stamps of received stream data, for benches that measure when bytes reached a client's socket
// rather than when the client's thread got round to reading them. The kernel stamps on the wall clock, so the
// sender stamps its payload with wall_clock_ns() too.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace vornale::bench {

inline std::uint64_t wall_clock_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

inline void enable_arrival_stamps(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

struct StampedRead {
  ssize_t n = 0;                // recvmsg's result (errno tells the failure when negative)
  std::uint64_t arrived_ns = 0;  // 0 when the kernel gave no stamp
};

// One recvmsg of at most len bytes. On a TCP socket the stamp is that of the last segment the read copied from,
// so a read that ends exactly at a message's last byte carries the arrival time of that byte. Segments that
// arrive while earlier ones still wait may be merged, keeping the newer stamp: a reader that fell behind gets an
// upper bound (check FIONREAD after the read to know).
inline StampedRead read_stamped(int fd, void* buf, std::size_t len, int flags) {
  iovec iov{buf, len};
  msghdr msg{};
  alignas(cmsghdr) char control[256];
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  StampedRead r;
  r.n = ::recvmsg(fd, &msg, flags);
  if (r.n <= 0) return r;
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t{};
      std::memcpy(&t, CMSG_DATA(h), sizeof t);
      r.arrived_ns = static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
    }
  }
  return r;
}

}  // namespace vornale::bench
