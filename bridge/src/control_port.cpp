/*
 * Serves one control connection from its first byte to its close: received bytes gather in a
 * buffer, request lines are cut off and answered, and once the connection is a relay, whole
 * control messages go on to the device control socket. An accepted open raises opens_running
 * before a session is chosen, and the count falls again only after the connection is registered in
 * control_clients or the open has failed. The shared counters and session fields are touched under
 * the state lock, while control_write orders the writes to the device.
 */
#include "control_port.hpp"

#include "control_framing.hpp"
#include "log.hpp"
#include "net_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace zqw {
namespace {

constexpr std::size_t READ_SIZE = 65536;

std::uint32_t read_u32(const JsonValue* args, std::string_view key, std::uint32_t fallback) {
  const JsonValue* v = args ? args->find(key) : nullptr;
  if (!v || v->kind != JsonValue::Kind::NUMBER || !(v->number >= 0)) return fallback;
  // Tested before the cast, because converting a double that does not fit the integer type is
  // undefined behaviour.
  if (v->number >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(std::trunc(v->number));
}

// Both texts are quoted as JSON, since msg can carry client input such as the codec name or the
// op.
std::string failure(std::string_view err, std::string_view msg) {
  return std::string(R"({"v":1,"ok":false,"err":)") + json_quote(err) + ",\"msg\":" + json_quote(msg) + "}";
}

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // n is how many continuation bytes the lead byte calls for and cp the code point bits gathered
    // so far; n stays 0 for a stray continuation byte and for 0xc0, 0xc1 and 0xf5 upward.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    if (n == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= n && i + k < in.size(); ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xc0) != 0x80) break;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past 0x10ffff have the right byte pattern but are
    // still invalid: E0 80 80 yields cp 0, below 0x800. Two-byte overlong forms were already
    // refused by their lead byte.
    const bool bad_value = (n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                           (n == 3 && (cp < 0x10000 || cp > 0x10ffff));
    if (k <= n || bad_value) {
      out += REPLACEMENT;
      // A broken sequence consumes only the bytes that matched, so the byte that broke it is read
      // afresh: for E4 BD 41, k stops at 2, one replacement is written and 41 survives as "A".
      i += k <= n ? k : n + 1;
      continue;
    }
    out.append(in.substr(i, n + 1));
    i += n + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // Whitespace as the request reader counts it at the ends: ASCII space and controls 9-13.
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes back one increment of opens_running made in open_decision. A refused or failed open does
// this itself; after a successful one the caller must.
void end_open(BridgeState& s) {
  std::lock_guard lock(s.lock);
  if (s.opens_running > 0) --s.opens_running;
}

std::string open_decision(BridgeState& s, const SessionParams& p, bool& opened) {
  // Only codec names the server knows reach its command line, and only sessions this bridge can carry.
  if (!known_codec(p.codec)) {
    log_line("open 被拒：ERR_PARAM");
    return failure("ERR_PARAM", "不支持的视频编码: " + p.codec);
  }
  if (p.audio) {
    log_line("open 被拒：ERR_PARAM");
    return failure("ERR_PARAM", "桥接不转发音频，不能开音频会话");
  }
  // Held through start_session, so a second open waits here and then compares its parameters with
  // the session the first one left behind.
  std::lock_guard order(s.open_order);
  // Counted from the decision until the connection is registered, so housekeeping never takes a session
  // that is starting or just started for idle.
  {
    std::lock_guard lock(s.lock);
    ++s.opens_running;
  }
  // Stays empty when no running session matches. Unless busy is set, that leads to a restart,
  // which replaces a session with other parameters only if it has no video clients.
  std::string word;
  std::size_t clients = 0;
  bool busy = false;
  {
    std::lock_guard lock(s.lock);
    if (s.session) {
      const SessionParams running{s.session->codec, s.session->max_size, s.session->max_fps, s.session->bit_rate,
                                  s.session->audio};
      if (running == p) word = s.clients.empty() ? "reused" : "shared";
      else busy = !s.clients.empty();
    }
    clients = s.clients.size();
  }
  if (busy) {
    end_open(s);
    log_line("open 被拒：ERR_BUSY");
    return failure("ERR_BUSY", "会话参数不同且有人正在看");
  }
  if (word.empty()) {
    recycle_session(s, "按新参数重启");
    const std::string outcome = start_session(s, p);
    if (outcome != SESSION_STARTED) {
      end_open(s);
      log_line("open 被拒：" + outcome);
      const char* msg = outcome == ERR_SPAWN ? "scrcpy-server 未按时发出会话头"
                        : outcome.starts_with("spawn ") ? "无法启动 scrcpy-server"
                                                         : "连接 scrcpy-server 失败";
      return failure(outcome, msg);
    }
    word = SESSION_STARTED;
    std::lock_guard lock(s.lock);
    // Counted again because the state lock was free while the server started.
    clients = s.clients.size();
  }
  log_line("open → " + word + "（args: " + server_option_text(s.options.scid, p) + "）");
  opened = true;
  return std::string(R"({"v":1,"ok":true,"bridge":")") + BRIDGE_VERSION + "\",\"session\":\"" + word +
         "\",\"clients\":" + std::to_string(clients) + "}";
}

// Holding control_write for the whole write keeps messages of several relay connections from
// mixing on the device socket. Writing inside the slot's lock also keeps the descriptor from being
// closed or replaced midway.
void relay_message(BridgeState& s, const std::uint8_t* data, std::size_t len) {
  std::lock_guard order(s.control_write);
  s.control_slot.with([&](int fd) {
    if (fd < 0) {
      log_line("控制消息丢弃：会话不在");
      return;
    }
    if (!write_all(fd, data, len).empty()) log_line("控制消息写入设备失败");
  });
}

}  // namespace

// Overrides a default only where a field is present with the right kind, so a request without an
// args object asks for the default session.
SessionParams read_open_args(const JsonValue* request) {
  SessionParams p;
  const JsonValue* args = request ? request->find("args") : nullptr;
  if (!args || args->kind != JsonValue::Kind::OBJECT) return p;
  p.max_size = read_u32(args, "maxSize", p.max_size);
  p.max_fps = read_u32(args, "maxFps", p.max_fps);
  p.bit_rate = read_u32(args, "videoBitRate", p.bit_rate);
  if (const JsonValue* c = args->find("videoCodec"); c && c->kind == JsonValue::Kind::STRING) p.codec = c->text;
  if (const JsonValue* a = args->find("audio"); a && a->kind == JsonValue::Kind::BOOL) p.audio = a->boolean;
  return p;
}

Reply answer_request(BridgeState& s, std::string_view line) {
  const auto request = parse_json(line);
  if (!request) return {failure("ERR_PARAM", "非法 JSON")};
  // Stays empty when op is missing or not a string, which ends in the unknown op reply.
  std::string op;
  if (const JsonValue* v = request->find("op"); v && v->kind == JsonValue::Kind::STRING) op = v->text;
  if (op == "reset") {
    recycle_session(s, "客户端请求 reset");
    return {R"({"v":1,"ok":true,"session":"reset"})"};
  }
  if (op == "ping") {
    std::lock_guard lock(s.lock);
    return {std::string(R"({"v":1,"ok":true,"bridge":")") + BRIDGE_VERSION + "\",\"session\":\"" +
            (s.header_ready ? "running" : "idle") + "\",\"clients\":" + std::to_string(s.clients.size()) +
            ",\"sessions\":" + std::to_string(s.sessions) + ",\"bytesOut\":" + std::to_string(s.bytes_out) + "}"};
  }
  if (op == "open") {
    Reply r;
    r.line = open_decision(s, read_open_args(&*request), r.opened);
    return r;
  }
  return {failure("ERR_PARAM", "未知 op: " + op)};
}

void serve_control_client(BridgeState& s, int fd, const std::string& peer) {
  set_nodelay(fd);
  std::vector<std::uint8_t> buf;
  // Never goes back to false. It also records that this connection was counted in control_clients,
  // which the cleanup at the end relies on.
  bool relay = false;
  bool skipping = false;  // discarding the rest of an oversize request line
  std::vector<std::uint8_t> piece(READ_SIZE);
  for (bool open = true; open;) {
    // Work through what is buffered before reading more.
    for (bool progress = true; progress && open && !buf.empty();) {
      progress = false;
      if (!relay) {
        if (skipping) {
          const auto lf = std::find(buf.begin(), buf.end(), '\n');
          if (lf == buf.end()) {
            buf.clear();
            break;
          }
          buf.erase(buf.begin(), lf + 1);
          skipping = false;
          progress = true;
          continue;
        }
        // The byte is only looked at, not removed, because it is the type byte of the first
        // control message. The test runs at the start of each line, so a client may also switch to
        // relaying after a ping.
        if (buf.front() != '{') {
          {
            std::lock_guard lock(s.lock);
            ++s.control_clients;
          }
          log_line("control 客户端 " + peer + " 跳过协商，直接透传");
          relay = true;
          progress = true;
          continue;
        }
        const auto lf = std::find(buf.begin(), buf.end(), '\n');
        Reply reply;
        if (lf == buf.end()) {
          if (buf.size() <= REQUEST_LINE_MAX) break;
          // Too long to be a request: answer it as malformed and drop it up to its line feed.
          buf.clear();
          skipping = true;
          reply.line = failure("ERR_PARAM", "非法 JSON");
        } else {
          const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(buf.data()),
                                                               static_cast<std::size_t>(lf - buf.begin())));
          buf.erase(buf.begin(), lf + 1);
          // The length is checked again after decoding, since one invalid byte grows to three: "{"
          // and 30000 bytes of 0xff decode to 90001 bytes and are refused.
          reply = text.size() > REQUEST_LINE_MAX ? Reply{failure("ERR_PARAM", "非法 JSON")}
                                                 : answer_request(s, trim(text));
        }
        reply.line.push_back('\n');
        const bool sent = write_all(fd, reply.line.data(), reply.line.size()).empty();
        // Registration comes before end_open, so housekeeping finds at least one of the two counts
        // above zero throughout and does not take the new session for idle.
        if (reply.opened) {
          if (sent) {
            std::lock_guard lock(s.lock);
            ++s.control_clients;
          }
          end_open(s);
          if (sent) {
            log_line("control 客户端 " + peer + " 已注册（协商通过）");
            relay = true;
          }
        }
        if (!sent) open = false;
        progress = true;
        continue;
      }
      // Bytes that arrived together with the open line are already buffered and are relayed from
      // here without another read. A complete message is at least one byte long, so each pass
      // shortens the buffer.
      const Framed f = frame_control_message(buf);
      if (f.kind == Framed::Kind::TOO_LONG) {
        log_line("control 客户端 " + peer + " 控制消息长度超限，断开");
        open = false;
        break;
      }
      if (f.kind == Framed::Kind::INCOMPLETE) break;
      relay_message(s, buf.data(), f.length);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.length));
      progress = true;
    }
    if (!open) break;
    const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly close and a negative value an error; an unfinished message still
    // in buf is not forwarded.
    if (n <= 0) break;
    buf.insert(buf.end(), piece.begin(), piece.begin() + n);
  }
  if (relay) {
    std::lock_guard lock(s.lock);
    if (s.control_clients > 0) --s.control_clients;
    // Starts the keep-warm window at the moment the last client leaves instead of at the next
    // housekeeping round.
    if (s.control_clients == 0 && s.clients.empty()) s.idle_since = Clock::now();
  }
  log_line("control 客户端 " + peer + " 断开");
  ::close(fd);
}

}  // namespace zqw
