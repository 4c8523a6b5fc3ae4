/*
 * Brings the bridge up and keeps it running. Both listeners are bound before any thread starts, so
 * a bind failure can simply return. After that, two accept loops, the ticker and one thread per
 * connection share a single BridgeState, while housekeeping occupies the calling thread. The
 * threads are detached and never joined, so what they share must outlive them.
 */
#include "run_bridge.hpp"

#include "control_port.hpp"
#include "housekeeping.hpp"
#include "log.hpp"
#include "net_io.hpp"
#include "options.hpp"
#include "video_port.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

namespace zqw {
namespace {

// A failed accept (out of descriptors, say) is tried again after this pause rather than at once, so the loop
// never spins a CPU.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// Each connection gets its own thread, so a slow client does not hold up the next accept. The
// lambda copies fd, peer and serve, because the loop moves on at once; fd is left to serve and is
// not closed here.
template <class Serve>
void accept_loop(BridgeState& s, int listener, Serve serve) {
  for (;;) {
    std::string peer;
    const int fd = accept_client(listener, peer);
    if (fd < 0) {
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    std::thread([&s, fd, peer, serve] { serve(s, fd, peer); }).detach();
  }
}

}  // namespace

// Ignoring SIGPIPE makes a write to a closed connection fail with EPIPE instead of ending the
// whole process.
int run_bridge(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  const ParsedOptions parsed = parse_options(args, static_cast<long>(::getpid()));
  for (const auto& a : parsed.ignored) log_line("忽略未知参数 " + a);
  const Options& o = parsed.options;

  const auto video = listen_tcp(o.video_port);
  if (const auto* err = std::get_if<std::string>(&video)) {
    log_line("bind video " + std::to_string(o.video_port) + " 失败: " + *err);
    return 2;
  }
  const auto control = listen_tcp(o.control_port);
  if (const auto* err = std::get_if<std::string>(&control)) {
    log_line("bind control " + std::to_string(o.control_port) + " 失败: " + *err);
    return 2;
  }
  log_line(std::string("启动 v") + BRIDGE_VERSION + ": video=" + std::to_string(o.video_port) +
           " control=" + std::to_string(o.control_port) + " jar=" + o.jar + " warm=" +
           std::to_string(o.warm_seconds) + "s scid=" + scid_text(o.scid));

  static BridgeState state(o);  // lives as long as the threads that share it
  // std::thread copies its arguments, so std::ref is needed to share the one state. The template
  // argument is spelled out because a template name alone cannot be passed as a function.
  std::thread(accept_loop<decltype(&serve_video_client)>, std::ref(state), std::get<int>(video), &serve_video_client)
      .detach();
  std::thread(accept_loop<decltype(&serve_control_client)>, std::ref(state), std::get<int>(control),
              &serve_control_client)
      .detach();
  std::thread(keyframe_ticker, std::ref(state)).detach();
  housekeeping_loop(state);
}

}  // namespace zqw
