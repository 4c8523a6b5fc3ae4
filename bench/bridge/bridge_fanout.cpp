// Fan-out cost of the device bridge: the delay each video chunk gains on its way through the bridge with 16
// healthy clients and one stalled one, against a single client, and the bridge's CPU time per GB relayed.
//
//   bench_bridge_fanout [--qemu] [--seconds N] [--rounds N] [--rate BITS_PER_S] [--clients N] [--readers threads|loop]
//                       [--bridge NATIVE_BRIDGE_FILE]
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
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../arrival_stamp.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
using vornale::bench::wall_clock_ns;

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
    const std::uint64_t stamp = wall_clock_ns();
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

// Calls f(/proc/<pid>) for every process of the bridge's group but the stand-in server (bwrap and qemu
// included).
// A process may end while it is read: its files then fail to read and it is left out.
template <class F>
void for_each_bridge_process(pid_t group, F&& f) {
  for (const auto& entry : fs::directory_iterator("/proc")) try {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) == "app_process") continue;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
    // Fields from the third: state ppid pgrp ...
    if (fields.size() < 3 || std::stol(fields[2]) != group) continue;
    f(entry.path());
  } catch (const std::exception&) {
  }
}

// CPU time of the bridge.
double cpu_seconds(pid_t group) {
  double total = 0;
  for_each_bridge_process(group, [&](const fs::path& proc) {
    std::ifstream in(proc / "stat");
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
    // Fields from the third: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (f.size() < 13) return;
    total += static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  });
  return total;
}

// One record as a client received it: its sequence number, the delay until its last byte reached the
// client's socket (the kernel's arrival stamp), and until this program's reader had it.
struct Sample {
  std::uint64_t seq = 0;
  double delay_ms = 0;
  double read_ms = 0;
  bool late = false;  // read with more bytes already queued behind it (see Client::late_reads)
};

struct Client {
  int fd = -1;
  std::string acc;  // bytes of the current record (before alignment: the tail of what was read)
  bool aligned = false;
  std::size_t skip = HEAD;
  std::vector<Sample> samples;
  // Records whose last byte shared the read with bytes already queued behind it: the kernel merges data
  // that arrives while earlier data still waits into one buffer and keeps the newer arrival stamp, so such a
  // record's stamp may be a later record's. This reader fell behind there; the figure is an upper bound.
  std::uint64_t late_reads = 0;
  std::atomic<std::uint64_t> bytes{0};
};

bool plausible(const char* record) {
  std::uint64_t stamp;
  std::memcpy(&stamp, record, 8);
  const std::uint64_t now = wall_clock_ns();
  return stamp <= now && now - stamp < 10'000'000'000ULL;
}

// One read of a client's socket. Records follow the head; each record's delay is taken when its last byte
// arrives. A client joins wherever the bridge's last read of the server was cut, so it first finds a record
// start: the end of a record's filler ('v') followed by a plausible time stamp. false at the end of the
// connection; true otherwise (also when a non-blocking read found nothing).
//
// The figure compared is the time the record's last byte reached the client's socket, as the kernel stamped
// it (SO_TIMESTAMPNS; once aligned, every read ends at a record's end, so the stamp is that byte's). The time
// this program read it is kept beside it: with sixteen reading threads against one, that figure also
// measures how fast the scheduler runs this program, not what the bridge adds.
bool read_step(Client& c, std::vector<char>& piece, int flags, Clock::time_point measure_from) {
  std::size_t want = piece.size();
  if (c.aligned) want = RECORD - c.acc.size();  // acc holds the start of the current record only
  const auto [n, arrived] = vornale::bench::read_stamped(c.fd, piece.data(), want, flags);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.bytes += static_cast<std::uint64_t>(n);
  const std::size_t at = std::min(c.skip, static_cast<std::size_t>(n));
  c.skip -= at;
  c.acc.append(piece.data() + at, static_cast<std::size_t>(n) - at);
  if (!c.aligned) {
    for (std::size_t i = 1; i + 16 <= c.acc.size(); ++i) {
      if (c.acc[i - 1] == 'v' && plausible(c.acc.data() + i)) {
        c.acc.erase(0, i);
        c.aligned = true;
        break;
      }
    }
    if (!c.aligned) {
      if (c.acc.size() > 16) c.acc.erase(0, c.acc.size() - 16);
      return true;
    }
    // Whole records that came with the aligning read have no stamp of their own: skip them.
    c.acc.erase(0, c.acc.size() - c.acc.size() % RECORD);
    return true;
  }
  if (c.acc.size() < RECORD) return true;
  std::uint64_t stamp, seq;
  std::memcpy(&stamp, c.acc.data(), 8);
  std::memcpy(&seq, c.acc.data() + 8, 8);
  if (Clock::now() >= measure_from) {
    int queued = 0;
    const bool late = ::ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0;
    if (late) ++c.late_reads;
    const double read_at = static_cast<double>(wall_clock_ns());
    c.samples.push_back(Sample{seq, ((arrived ? static_cast<double>(arrived) : read_at) - static_cast<double>(stamp)) / 1e6,
                               (read_at - static_cast<double>(stamp)) / 1e6, late});
  }
  c.acc.clear();
  return true;
}

// A thread per client, each blocked in its own read.
void receive_thread(Client& c, std::atomic<bool>& stop, Clock::time_point measure_from) {
  std::vector<char> piece(262144);
  while (!stop && read_step(c, piece, 0, measure_from)) {
  }
}

// One thread for every client, reading whichever socket is ready, as one event loop serving many
// connections does.
void receive_loop(std::vector<Client>& cs, std::atomic<bool>& stop, Clock::time_point measure_from) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
  }
  std::vector<char> piece(262144);
  std::vector<epoll_event> ready(cs.size());
  while (!stop) {
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 100);
    for (int i = 0; i < n; ++i) {
      Client& c = cs[ready[static_cast<std::size_t>(i)].data.u64];
      if (!read_step(c, piece, MSG_DONTWAIT, measure_from)) ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }
  }
  ::close(ep);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Involuntary context switches of the bridge (every process of its group but the stand-in server): each
// is a moment the bridge could have run and another thread had its core.
std::uint64_t preemptions(pid_t group) {
  std::uint64_t total = 0;
  for_each_bridge_process(group, [&](const fs::path& proc) {
    for (const auto& task : fs::directory_iterator(proc / "task")) {
      std::ifstream in(task.path() / "status");
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with("nonvoluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
  });
  return total;
}

struct Outcome {
  std::vector<double> delays, reads;
  std::vector<double> punctual;  // delays of records read without a backlog: their stamps are their own
  // Per record seen by every client: the earliest and latest delay, and the time between them.
  std::vector<double> first, last, spread;
  std::uint64_t relayed = 0, late_reads = 0, preempted = 0;
  double cpu_s = 0, seconds = 0;
  bool stalled_cut = false;

  void add(const Outcome& o) {
    delays.insert(delays.end(), o.delays.begin(), o.delays.end());
    reads.insert(reads.end(), o.reads.begin(), o.reads.end());
    punctual.insert(punctual.end(), o.punctual.begin(), o.punctual.end());
    first.insert(first.end(), o.first.begin(), o.first.end());
    last.insert(last.end(), o.last.begin(), o.last.end());
    spread.insert(spread.end(), o.spread.begin(), o.spread.end());
    relayed += o.relayed;
    late_reads += o.late_reads;
    preempted += o.preempted;
    cpu_s += o.cpu_s;
    seconds += o.seconds;
    stalled_cut = stalled_cut || o.stalled_cut;
  }
  double p50() const { return percentile(delays, 0.5); }
  double p99() const { return percentile(delays, 0.99); }
  double cpu_s_per_gb() const { return relayed ? cpu_s / (static_cast<double>(relayed) / 1e9) : 0; }
};

Outcome run_case(const std::vector<std::string>& bridge_cmd, const fs::path& dir, int clients, bool stalled,
                 int seconds, const std::string& rate, bool loop_reader) {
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
  if (reply.find("\"ok\":true") == std::string::npos) std::fprintf(stderr, "open: %s\n", reply.c_str());
  std::vector<Client> cs(static_cast<std::size_t>(clients));
  std::atomic<bool> stop{false};
  const auto measure_from = Clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> threads;
  for (auto& c : cs) {
    c.fd = connect_port(video);
    vornale::bench::enable_arrival_stamps(c.fd);
    if (!loop_reader) threads.emplace_back(receive_thread, std::ref(c), std::ref(stop), measure_from);
  }
  if (loop_reader) threads.emplace_back(receive_loop, std::ref(cs), std::ref(stop), measure_from);
  int stalled_fd = -1;
  if (stalled) {
    stalled_fd = connect_port(video);
    const int small = 4096;
    ::setsockopt(stalled_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::this_thread::sleep_until(measure_from);
  const double cpu0 = cpu_seconds(pid);
  const std::uint64_t pre0 = preemptions(pid);
  std::uint64_t bytes0 = 0;
  for (auto& c : cs) bytes0 += c.bytes;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpu_seconds(pid);
  const std::uint64_t pre1 = preemptions(pid);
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
  std::map<std::uint64_t, std::vector<double>> by_record;
  for (auto& c : cs) {
    for (const Sample& x : c.samples) {
      out.delays.push_back(x.delay_ms);
      out.reads.push_back(x.read_ms);
      if (!x.late) out.punctual.push_back(x.delay_ms);
      by_record[x.seq].push_back(x.delay_ms);
    }
    out.late_reads += c.late_reads;
  }
  for (const auto& [seq, d] : by_record) {
    if (d.size() != cs.size()) continue;
    const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
    out.first.push_back(*lo);
    out.last.push_back(*hi);
    out.spread.push_back(*hi - *lo);
  }
  out.relayed = bytes1 - bytes0;
  out.cpu_s = cpu1 - cpu0;
  out.preempted = pre1 - pre0;
  out.seconds = seconds;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  out.stalled_cut = text.find("被断开") != std::string::npos;
  return out;
}

void print_case(const char* name, const Outcome& o) {
  std::printf("%-24s delay p50 %.3f ms  p99 %.3f ms  (%zu records, %.2f %% read late)  CPU %.2f s/GB  preempted %.0f/s\n",
              name, o.p50(), o.p99(), o.delays.size(),
              o.delays.empty() ? 0.0 : 100.0 * static_cast<double>(o.late_reads) / static_cast<double>(o.delays.size()),
              o.cpu_s_per_gb(), o.seconds > 0 ? static_cast<double>(o.preempted) / o.seconds : 0.0);
  std::printf("%-24s read without a backlog: p50 %.3f ms  p99 %.3f ms\n", "", percentile(o.punctual, 0.5),
              percentile(o.punctual, 0.99));
  std::printf("%-24s read by this program: p50 %.3f ms  p99 %.3f ms\n", "", percentile(o.reads, 0.5),
              percentile(o.reads, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "app_process") return serve_as_screen_server(argc, argv);
  bool qemu = false, loop_reader = false;
  std::string native = NATIVE_BRIDGE;
  int seconds = 10, clients = 16, rounds = 3;
  std::string rate = "20000000";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qemu") qemu = true;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--rate" && i + 1 < argc) rate = argv[++i];
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--readers" && i + 1 < argc) loop_reader = std::string(argv[++i]) == "loop";
    else if (a == "--bridge" && i + 1 < argc) native = argv[++i];
  }
  std::vector<std::string> bridge = {native};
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

  std::printf("bridge: %s (%s), %s bit/s per client, %d rounds of %d s per case, %s\n", qemu ? "aarch64 under qemu" : "native",
              bridge.back().c_str(), rate.c_str(), rounds, seconds, loop_reader ? "one reading loop for all clients" : "one reading thread per client");
  // The cases alternate, so a change in the machine's load between them reaches both.
  Outcome single, fan;
  for (int r = 1; r <= rounds; ++r) {
    const Outcome one = run_case(bridge, dir, 1, false, seconds, rate, loop_reader);
    const Outcome many = run_case(bridge, dir, clients, true, seconds, rate, loop_reader);
    std::printf("round %d: 1 client p50 %.3f p99 %.3f ms | %d + 1 stalled p50 %.3f p99 %.3f ms | p99 ratio %.2f\n", r,
                one.p50(), one.p99(), clients, many.p50(), many.p99(), one.p99() > 0 ? many.p99() / one.p99() : 0.0);
    std::fflush(stdout);
    single.add(one);
    fan.add(many);
  }
  print_case("1 client:", single);
  const std::string name = std::to_string(clients) + " clients + 1 stalled:";
  print_case(name.c_str(), fan);
  std::printf("%-24s stalled cut: %s\n", "", fan.stalled_cut ? "yes" : "no");
  // Where the fan-out's delay comes from: the first client of a record shows the way in (the server's write,
  // the bridge's wake-up and read) plus one write; the last one adds the writes to every other client.
  std::printf("%-24s per record: first client p50 %.3f p99 %.3f ms, last client p50 %.3f p99 %.3f ms\n", "",
              percentile(fan.first, 0.5), percentile(fan.first, 0.99), percentile(fan.last, 0.5), percentile(fan.last, 0.99));
  std::printf("%-24s first to last client p50 %.3f p99 %.3f ms\n", "", percentile(fan.spread, 0.5),
              percentile(fan.spread, 0.99));
  std::printf("read-time p99 ratio %.2f\n", percentile(single.reads, 0.99) > 0 ? percentile(fan.reads, 0.99) / percentile(single.reads, 0.99) : 0.0);
  const double punctual_single = percentile(single.punctual, 0.99);
  std::printf("p99 ratio without backlogged reads %.2f\n",
              punctual_single > 0 ? percentile(fan.punctual, 0.99) / punctual_single : 0.0);
  std::printf("p99 ratio %.2f (goal <= 1.10)\n", single.p99() > 0 ? fan.p99() / single.p99() : 0.0);
  fs::remove_all(dir);
  return 0;
}
