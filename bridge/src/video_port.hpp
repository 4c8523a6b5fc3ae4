#pragma once
// The video port: each console connection receives the session header and then the server's video bytes
// as read, through its own bounded queue, writer and liveness probe; a client that falls behind is cut off
// without slowing the others.
#include "bridge_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zqw {

// Runs on the connection's own thread; starts the client's writer and probe and returns.
void serve_video_client(BridgeState& s, int fd, const std::string& peer);

// Hands one chunk to every client of the session of that generation (dropped when it is no longer current).
void broadcast_chunk(BridgeState& s, std::uint64_t generation, const Chunk& chunk);

// The session header is ready: stored and handed to the clients already listed (kept across an invalidation)
// in one step under the state lock, so a client that joins meanwhile gets it exactly once, from its own join.
// False when that session is no longer the current one.
bool publish_header(BridgeState& s, std::uint64_t generation, const std::vector<std::uint8_t>& head);

void remove_video_client(BridgeState& s, std::uint64_t id);

// Sends key-frame requests held back by the one-per-second limit; runs for the life of the process.
void keyframe_ticker(BridgeState& s);

}  // namespace zqw
