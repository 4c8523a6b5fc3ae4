#pragma once
// The screen-server session the bridge owns: starting the server and connecting to it, reading its video
// stream once, draining its device messages, asking it for key frames, and ending the session by recycle
// (the bridge stops the server) or invalidation (the stream or the server ended by itself).
#include "bridge_state.hpp"

#include <cstdint>
#include <string>

namespace zqw {

struct SessionParams {
  std::string codec = "h264";
  std::uint32_t max_size = 1280;
  std::uint32_t max_fps = 30;
  std::uint32_t bit_rate = 10000000;
  bool audio = false;
  bool operator==(const SessionParams&) const = default;
};

inline constexpr const char* SESSION_STARTED = "started";
inline constexpr const char* ERR_SPAWN = "ERR_SPAWN";

// "scid=… log_level=error tunnel_forward=true video=true audio=… video_codec=… max_fps=… video_bit_rate=…
// cleanup=false max_size=…"
std::string server_option_text(std::uint32_t scid, const SessionParams& p);

// The codecs the screen server knows; nothing else may reach its command line.
bool known_codec(const std::string& codec);

// "started", or the failure text (ERR_SPAWN, "spawn 失败: …", a connection error). A failed start leaves no
// session, server process or thread behind.
std::string start_session(BridgeState& s, const SessionParams& p);

void recycle_session(BridgeState& s, const std::string& reason);
// Acts only while the session of that generation is the current one.
void invalidate_session(BridgeState& s, std::uint64_t generation, const std::string& reason);

// One RESET_VIDEO (0x11) to the device control socket; the caller holds s.control_write.
void write_keyframe_request(BridgeState& s);

// Up to 250 attempts 100 ms apart; -1 and the error text on failure.
int connect_abstract(const std::string& name, std::string& error);

// The server process has exited: reaped and recorded (called under the state lock by housekeeping).
bool poll_server_exit(ScrcpySession& session);

}  // namespace zqw
