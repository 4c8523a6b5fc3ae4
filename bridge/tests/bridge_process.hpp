#pragma once
// Runs the bridge program for a test (in its own process group, so the stand-in screen servers it starts go
// with it) and talks to its ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zqw::testing {

using namespace std::chrono_literals;

inline std::uint16_t free_port() {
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

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zqw-bridge-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class BridgeProcess {
 public:
  // program may be preceded by a launcher (qemu); env entries are added to the bridge's environment, and the
  // stand-in screen server's folder goes first on its PATH. With a held log, the bridge writes its log into a
  // pipe that the test copies to the log file and can stop draining (hold_log), so that the bridge's next log
  // line blocks where it is written.
  BridgeProcess(std::vector<std::string> command, std::vector<std::string> args,
                const std::map<std::string, std::string>& env = {}, bool held_log = false) {
    log_ = dir_.path() / "bridge.log";
    const std::filesystem::path out = held_log ? dir_.path() / "bridge.out" : log_;
    if (held_log) {
      ::mkfifo(out.c_str(), 0600);
      pipe_ = ::open(out.c_str(), O_RDWR | O_CLOEXEC);  // never waits for the other end
      copier_ = std::thread([this] { copy_log(); });
    }
    server_log_ = dir_.path() / "server.log";
    std::vector<std::string> argv = std::move(command);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!kv.starts_with("PATH=") && !kv.starts_with("FAKE_SERVER_")) envs.push_back(kv);
    }
    const char* path = std::getenv("PATH");
    envs.push_back(std::string("PATH=") + FAKE_SERVER_DIR + ":" + (path ? path : "/usr/bin:/bin"));
    envs.push_back("FAKE_SERVER_LOG=" + server_log_.string());
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~BridgeProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!exited_) ::waitpid(pid_, nullptr, 0);
    }
    if (copier_.joinable()) {
      stop_ = true;
      held_ = false;
      copier_.join();
    }
    if (pipe_ >= 0) ::close(pipe_);
  }

  // Held log only: stops draining the pipe and fills it, so the bridge's next log line blocks until release_log.
  void hold_log() {
    std::lock_guard lock(copying_);  // the copier is not inside a read
    held_ = true;
    ::fcntl(pipe_, F_SETFL, ::fcntl(pipe_, F_GETFL) | O_NONBLOCK);
    const std::string filler(4095, '.');
    while (::write(pipe_, (filler + "\n").data(), filler.size() + 1) > 0) {
    }
  }
  void release_log() { held_ = false; }

  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_); }
  std::string server_log() const { return read_file(server_log_); }
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, limit);
  }
  // The exit status, or nullopt when the bridge still runs after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void copy_log() {
    std::ofstream file(log_, std::ios::binary);
    char buf[4096];
    while (!stop_) {
      pollfd p{pipe_, POLLIN, 0};
      if (held_ || ::poll(&p, 1, 50) != 1) {
        if (held_) std::this_thread::sleep_for(10ms);
        continue;
      }
      std::lock_guard lock(copying_);
      if (held_) continue;
      const ssize_t n = ::read(pipe_, buf, sizeof buf);
      if (n > 0) file.write(buf, n).flush();
    }
  }

  TempDir dir_;
  std::filesystem::path log_, server_log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int pipe_ = -1;  // held log: both ends of the bridge's output pipe
  std::atomic<bool> held_{false}, stop_{false};
  std::mutex copying_;
  std::thread copier_;
};

// A TCP connection to 127.0.0.1:port with a receive time-out, closed at the end.
class Conn {
 public:
  explicit Conn(std::uint16_t port, int timeout_ms = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // One line without its line feed; "" on time-out or end.
  std::string line() {
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  std::string request(const std::string& json) {
    send(json + "\n");
    return line();
  }
  // Up to n bytes, fewer on time-out or end.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // true when the peer closed (or reset) the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

}  // namespace zqw::testing
