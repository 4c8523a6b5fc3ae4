// Fan-out cost of the device bridge: the delay each video chunk gains on its way through the bridge with 16
// healthy clients and one stalled one, against a single client, and the bridge's CPU time per GB relayed.
//
//   bench_bridge_fanout [--qemu] [--seconds N] [--rate BITS_PER_S] [--clients N]
//
// The program is also its own screen server: the bridge starts "app_process" from PATH, which is a link to
// this program in a private folder. That server sends fixed-size records, each stamped with the wall clock
// time it was written, at the given rate. With --qemu the aarch64 build runs under qemu-aarch64-static, and
// a bubblewrap root with /system/bin/sh runs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RECORD = 16384;
constexpr std::size_t HEAD = 69;

// The wall clock: the kernel stamps arriving data with it.
std::uint64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// ---- the stand-in screen server -------------------------------------------------------------------------

int serve_as_screen_server(int argc, char** argv) {
  std::string scid;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "scid=", 5) == 0) scid = argv[i] + 5;
  const double rate = std::atof(std::getenv("BENCH_RATE") ? std::getenv("BENCH_RATE") : "20000000") / 8;
  const int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "scrcpy_" + scid;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(srv, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(srv, 4) != 0) return 1;
  const int video = ::accept(srv, nullptr, nullptr);
  const int control = ::accept(srv, nullptr, nullptr);
  std::thread([control] {
    char buf[4096];
    while (::recv(control, buf, sizeof buf, 0) > 0) {
    }
  }).detach();
  std::string head(HEAD, '\0');
  std::memcpy(head.data() + 1, "BenchPhone", 10);
  std::memcpy(head.data() + 65, "h264", 4);
  if (::send(video, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  std::vector<char> record(RECORD, 'v');
  const auto start = Clock::now();
  for (std::uint64_t seq = 0;; ++seq) {
    const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(seq * RECORD / rate * 1e9));
    std::this_thread::sleep_until(due);
    const std::uint64_t stamp = now_ns();
    std::memcpy(record.data(), &stamp, 8);
    std::memcpy(record.data() + 8, &seq, 8);
    for (std::size_t sent = 0; sent < RECORD;) {
      const ssize_t n = ::send(video, record.data() + sent, RECORD - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
  }
}

// ---- the measuring side --------------------------------------------------------------------------------

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request(std::uint16_t port, const std::string& line, int& keep) {
  keep = connect_port(port);
  if (keep < 0) return {};
  ::send(keep, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
  std::string reply;
  char c;
  while (::recv(keep, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  return reply;
}

// CPU time of the bridge: every process of its group but the stand-in server (bwrap and qemu included).
double cpu_seconds(pid_t group) {
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) == "app_process") continue;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
    // Fields from the third: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (f.size() < 13 || std::stol(f[2]) != group) continue;
    total += static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct Client {
  int fd = -1;
  std::vector<double> delays_ms;   // until the record's last byte reached the client's socket (kernel time)
  std::vector<double> read_ms;     // until this program's reading thread had it (adds its own scheduling)
  std::uint64_t bytes = 0;
};

bool plausible(const char* record) {
  std::uint64_t stamp;
  std::memcpy(&stamp, record, 8);
  const std::uint64_t now = now_ns();
  return stamp <= now && now - stamp < 10'000'000'000ULL;
}

// Reads records after the head; each record's delay is taken when its last byte arrives. A client joins
// wherever the bridge's last read of the server was cut, so it first finds a record start: the end of a
// record's filler ('v') followed by a plausible time stamp.
//
// The figure compared is the time the record's last byte reached the client's socket, as the kernel stamped
// it (SO_TIMESTAMPNS; once aligned, every read ends at a record's end, so the stamp is that byte's). The time
// this program's thread read it is kept beside it: with sixteen reading threads against one, that figure also
// measures how fast the scheduler runs this program, not what the bridge adds.
void receive(Client& c, std::atomic<bool>& stop, Clock::time_point measure_from) {
  const int on = 1;
  ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  std::string acc;
  std::vector<char> piece(262144);
  bool aligned = false;
  std::size_t skip = HEAD;
  alignas(cmsghdr) char control[256];
  while (!stop) {
    std::size_t want = piece.size();
    if (aligned) want = RECORD - acc.size();  // acc holds the start of the current record only
    iovec iov{piece.data(), want};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.fd, &msg, 0);
    if (n <= 0) return;
    std::uint64_t arrived = 0;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t{};
        std::memcpy(&t, CMSG_DATA(h), sizeof t);
        arrived = static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
      }
    }
    c.bytes += static_cast<std::uint64_t>(n);
    std::size_t at = std::min(skip, static_cast<std::size_t>(n));
    skip -= at;
    acc.append(piece.data() + at, static_cast<std::size_t>(n) - at);
    if (!aligned) {
      for (std::size_t i = 1; i + 16 <= acc.size(); ++i) {
        if (acc[i - 1] == 'v' && plausible(acc.data() + i)) {
          acc.erase(0, i);
          aligned = true;
          break;
        }
      }
      if (!aligned) {
        if (acc.size() > 16) acc.erase(0, acc.size() - 16);
        continue;
      }
      // Whole records that came with the aligning read have no stamp of their own: skip them.
      acc.erase(0, acc.size() - acc.size() % RECORD);
      continue;
    }
    if (acc.size() < RECORD) continue;
    std::uint64_t stamp;
    std::memcpy(&stamp, acc.data(), 8);
    if (Clock::now() >= measure_from) {
      const double read_at = static_cast<double>(now_ns());
      c.read_ms.push_back((read_at - static_cast<double>(stamp)) / 1e6);
      c.delays_ms.push_back(((arrived ? static_cast<double>(arrived) : read_at) - static_cast<double>(stamp)) / 1e6);
    }
    acc.clear();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Outcome {
  double p50 = 0, p99 = 0, read_p50 = 0, read_p99 = 0, cpu_s_per_gb = 0;
  std::uint64_t relayed = 0;
  std::size_t samples = 0;
  bool stalled_cut = false;
};

Outcome run_case(const std::vector<std::string>& bridge_cmd, const fs::path& dir, int clients, bool stalled,
                 int seconds, const std::string& rate) {
  const std::uint16_t video = free_port(), control = free_port();
  std::vector<std::string> argv = bridge_cmd;
  for (std::string a : std::vector<std::string>{"--video", std::to_string(video), "--control", std::to_string(control),
                                                "--jar", "/bench.jar"})
    argv.push_back(a);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string(*e).starts_with("PATH=")) env.push_back(*e);
  env.push_back("PATH=" + dir.string() + ":/usr/bin:/bin");
  env.push_back("BENCH_RATE=" + rate);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir / "bridge.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  Outcome out;
  if (::posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) return out;
  int ctl = -1;
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = request(control, R"({"v":1,"op":"open","args":{"maxSize":1280,"maxFps":60,"videoBitRate":20000000}})", ctl);
    if (reply.empty() && ctl >= 0) ::close(ctl);
  }
  std::fprintf(stderr, "open: %s\n", reply.c_str());
  std::vector<Client> cs(static_cast<std::size_t>(clients));
  std::atomic<bool> stop{false};
  const auto measure_from = Clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> threads;
  for (auto& c : cs) {
    c.fd = connect_port(video);
    threads.emplace_back(receive, std::ref(c), std::ref(stop), measure_from);
  }
  int stalled_fd = -1;
  if (stalled) {
    stalled_fd = connect_port(video);
    const int small = 4096;
    ::setsockopt(stalled_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::this_thread::sleep_until(measure_from);
  const double cpu0 = cpu_seconds(pid);
  std::uint64_t bytes0 = 0;
  for (auto& c : cs) bytes0 += c.bytes;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpu_seconds(pid);
  std::uint64_t bytes1 = 0;
  for (auto& c : cs) bytes1 += c.bytes;
  stop = true;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (auto& c : cs) ::shutdown(c.fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& c : cs) ::close(c.fd);
  if (stalled_fd >= 0) ::close(stalled_fd);
  if (ctl >= 0) ::close(ctl);
  std::vector<double> all, read;
  for (auto& c : cs) {
    all.insert(all.end(), c.delays_ms.begin(), c.delays_ms.end());
    read.insert(read.end(), c.read_ms.begin(), c.read_ms.end());
  }
  out.p50 = percentile(all, 0.5);
  out.p99 = percentile(all, 0.99);
  out.read_p50 = percentile(read, 0.5);
  out.read_p99 = percentile(read, 0.99);
  out.samples = all.size();
  out.relayed = bytes1 - bytes0;
  out.cpu_s_per_gb = out.relayed ? (cpu1 - cpu0) / (static_cast<double>(out.relayed) / 1e9) : 0;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  out.stalled_cut = text.find("被断开") != std::string::npos;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "app_process") return serve_as_screen_server(argc, argv);
  bool qemu = false;
  int seconds = 10, clients = 16;
  std::string rate = "20000000";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qemu") qemu = true;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--rate" && i + 1 < argc) rate = argv[++i];
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
  }
  std::vector<std::string> bridge = {NATIVE_BRIDGE};
  if (qemu) {
#ifdef AARCH64_BRIDGE
    // The device build starts the server through /system/bin/sh: a private root provides it.
    bridge = {"/usr/bin/bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib",
              "--symlink", "usr/lib64", "/lib64", "--proc", "/proc", "--dev", "/dev", "--bind", "/tmp", "/tmp",
              "--ro-bind", "/work", "/work", "--dir", "/system/bin", "--symlink", "/bin/sh", "/system/bin/sh",
              "--die-with-parent", "--", "/usr/bin/qemu-aarch64-static", AARCH64_BRIDGE};
#else
    std::fprintf(stderr, "the aarch64 build is not part of this build\n");
    return 1;
#endif
  }
  std::string tmpl = (fs::temp_directory_path() / "bench-bridge-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_symlink(fs::canonical("/proc/self/exe"), dir / "app_process");

  std::printf("bridge: %s, %s bit/s per client, %d s per case\n", qemu ? "aarch64 under qemu" : "native", rate.c_str(), seconds);
  const Outcome single = run_case(bridge, dir, 1, false, seconds, rate);
  std::printf("1 client:              delay p50 %.3f ms  p99 %.3f ms  (%zu records)  CPU %.2f s/GB\n", single.p50,
              single.p99, single.samples, single.cpu_s_per_gb);
  std::printf("                       read by this program: p50 %.3f ms  p99 %.3f ms\n", single.read_p50, single.read_p99);
  const Outcome fan = run_case(bridge, dir, clients, true, seconds, rate);
  std::printf("%d clients + 1 stalled: delay p50 %.3f ms  p99 %.3f ms  (%zu records)  CPU %.2f s/GB  stalled cut: %s\n",
              clients, fan.p50, fan.p99, fan.samples, fan.cpu_s_per_gb, fan.stalled_cut ? "yes" : "no");
  std::printf("                       read by this program: p50 %.3f ms  p99 %.3f ms (ratio %.2f)\n", fan.read_p50,
              fan.read_p99, single.read_p99 > 0 ? fan.read_p99 / single.read_p99 : 0.0);
  std::printf("p99 ratio %.2f (goal <= 1.10)\n", single.p99 > 0 ? fan.p99 / single.p99 : 0.0);
  fs::remove_all(dir);
  return 0;
}
