#pragma once
// GStreamer's RTSP server (Debian's gst-rtsp-server through python3-gi) standing in for a box's RTSP server, for
// the RTSP road's tests and benches.
#include "stream/sim_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vornale::testing {

inline bool gst_rtsp_server_installed() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                     "from gi.repository import GstRtspServer' >/dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/bin/ffprobe");
}

// GStreamer's RTSP server as the box, on 127.0.0.1 at a free port; stopped with the test. Its standard output
// names the requests its clients sent.
class GstPeer {
 public:
  GstPeer(const std::string& user, const std::string& password) : port_(free_port()) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string py = "/usr/bin/python3", script = GST_RTSP_PEER, host = "127.0.0.1", port = std::to_string(port_),
                u = user, p = password;
    char* argv[] = {py.data(), script.data(), host.data(), port.data(), u.data(), p.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    ready_ = next_line(15000) == "ready";
  }
  ~GstPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // The request lines printed so far (read without waiting).
  const std::vector<std::string>& requests() {
    for (std::string line; !(line = next_line(0)).empty();) requests_.push_back(line);
    return requests_;
  }

 private:
  std::string next_line(int wait_ms) {
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd pfd{out_, POLLIN, 0};
      char buf[256];
      if (::poll(&pfd, 1, wait_ms) <= 0) return "";
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int port_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string pending_;
  std::vector<std::string> requests_;
};

}  // namespace vornale::testing
