#pragma once
// Runs the box simulator (sim/, Node) for integration tests and talks to its control API; each test gets its
// own box address and its own adb server port, and stops that adb server at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace vornale::testing {

inline std::filesystem::path sim_script() { return std::filesystem::path(SIM_DIR) / "bin" / "sim.mjs"; }

inline bool sim_available() {
  return std::filesystem::exists(sim_script()) && std::filesystem::exists("/usr/bin/node") &&
         std::filesystem::exists("/usr/bin/adb");
}

// A free TCP port on 127.0.0.1 (for a private adb server).
inline int free_port() {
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

class Sim {
 public:
  Sim() {
    int in[2], out[2];
    // Close-on-exec, so that no other child (adb and its server) inherits the lifeline and keeps it open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string node = "/usr/bin/node", script = sim_script().string();
    std::string a1 = "--control-port", a2 = "0", a3 = "--stdin-lifeline", a4 = "--max-lifetime", a5 = "900";
    char* argv[] = {node.data(), script.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    lifeline_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 200) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    ::close(out[0]);
    try {
      const std::string url = nlohmann::json::parse(line).at("control").get<std::string>();
      control_port_ = std::stoi(url.substr(url.rfind(':') + 1));
    } catch (...) {
      control_port_ = 0;
    }
  }
  ~Sim() {
    if (lifeline_ >= 0) ::close(lifeline_);  // the simulator stops when its standard input closes
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return control_port_ > 0; }

  // One request to the control API; the parsed JSON answer (null on failure).
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a stuck simulator fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(control_port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    const std::string payload = body.is_null() ? "" : body.dump();
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto at = resp.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    try {
      return nlohmann::json::parse(resp.substr(at + 4));
    } catch (...) {
      return nullptr;
    }
  }

  nlohmann::json add_box(const std::string& ip, int slots = 12) const {
    return call("POST", "/boxes", {{"ip", ip}, {"slots", slots}});
  }
  nlohmann::json add_instance(const std::string& box, int slot, const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json body = extra;
    body["slot"] = slot;
    return call("POST", "/boxes/" + box + "/instances", body);
  }
  nlohmann::json logs(const std::string& instance, const std::string& kind) const {
    return call("GET", "/instances/" + instance + "/logs?kind=" + kind);
  }

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;
  int control_port_ = 0;
};

// A port for a private adb server, held from its choice until the server is gone. The server binds it only at
// the first adb command, so a port merely found free could meanwhile go to another test's server or to an
// outgoing connection. Ports come from a block below the kernel's ephemeral range, which connections never take;
// a lock file per port, which the kernel drops with a test process that dies, keeps two tests apart; a port that
// a left-over server still listens on is passed over.
class ReservedAdbPort {
 public:
  ReservedAdbPort() {
    const auto dir = std::filesystem::temp_directory_path() / "vornale-test-adb-ports";
    std::filesystem::create_directories(dir);
    const int first = static_cast<int>(::getpid() % kCount);
    for (int i = 0; i < kCount; ++i) {
      const int port = kFirstPort + (first + i) % kCount;
      const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
        fd_ = fd;
        port_ = port;
        return;
      }
      ::close(fd);
    }
    throw std::runtime_error("no free port for a private adb server");
  }
  ~ReservedAdbPort() { ::close(fd_); }
  ReservedAdbPort(const ReservedAdbPort&) = delete;
  ReservedAdbPort& operator=(const ReservedAdbPort&) = delete;
  int port() const { return port_; }

 private:
  static constexpr int kFirstPort = 15000;
  static constexpr int kCount = 1000;

  static bool bindable(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  int fd_ = -1;
  int port_ = 0;
};

// A private adb server for one test: its port in ANDROID_ADB_SERVER_PORT while it lives, killed at the end.
class PrivateAdbServer {
 public:
  PrivateAdbServer() { ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port()).c_str(), 1); }
  ~PrivateAdbServer() {
    std::string adb = "/usr/bin/adb", kill = "kill-server";
    char* argv[] = {adb.data(), kill.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (::posix_spawn(&pid, adb.c_str(), &fa, nullptr, argv, environ) == 0) {
      int i = 0;
      while (::waitpid(pid, nullptr, WNOHANG) != pid) {
        if (++i == 200) {  // 10 s
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
  }
  int port() const { return reserved_.port(); }

 private:
  ReservedAdbPort reserved_;  // released after the server is killed
};

}  // namespace vornale::testing
