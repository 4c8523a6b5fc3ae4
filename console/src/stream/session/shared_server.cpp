/*
 * Runs one resident scrcpy server per device over adb and connects to it through local port
 * forwards. The order is fixed by what each step needs: the start script puts the server on the
 * device, each forward yields a local port, and the handshake uses those ports to connect, check
 * the 97-byte header and hand back open sockets. Beside this, a guard coroutine per session wakes
 * on a tick, shares the session's atomics and slot lock, and either reruns the same start script
 * or asks for an idle session to be closed. Failures travel as error text in Result, while the
 * handshake keeps "no answer" apart from "an answer that does not fit".
 */
#include "stream/session/shared_server.hpp"

#include "stream/adb/adb_async.hpp"
#include "stream/adb/adb_parser.hpp"
#include "stream/adb/adb_socket.hpp"
#include "stream/session/jar_identity.hpp"
#include "stream/session/scrcpy_server.hpp"
#include "stream/session/session_clock.hpp"
#include "stream/session/socket_io.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

namespace vornale {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view ADB_TIMED_OUT = "shared ADB 命令超时";
constexpr std::string_view ADB_FAILED = "shared ADB 命令失败: ";
constexpr std::string_view SERVER_UNAVAILABLE = "shared server 不可用: ";
constexpr std::string_view FORWARD_FAILED = "shared forward 失败: ";
constexpr std::string_view FORWARD_NO_PORT = "shared forward 未返回端口";
constexpr std::string_view CONNECT_TIMED_OUT = "连接 shared socket 超时";
constexpr std::string_view CONNECT_FAILED = "连接 shared socket 失败: ";
constexpr std::string_view HEADER_FAILED = "shared header: ";
constexpr std::string_view HEADER_VERSION = "shared server 握手版本不兼容";
constexpr std::string_view HEADER_NOT_H264 = "shared server 当前编码不是 H.264";
constexpr std::string_view HEADER_NO_CODEC = "shared server 视频 codec 不可用";
constexpr std::string_view HEADER_NO_AUDIO = "shared server 未启用音频能力";

// The result has to equal the third field of adb's forward listing character for character,
// because find_shared_forward compares it whole.
std::string remote_name(std::string_view suffix) {
  return "localabstract:" + scid_socket_name(SHARED_SCID) + std::string(suffix);
}

// Each byte is widened to 32 bits before its shift; promoted to plain int, a high first byte would
// be shifted into the sign bit. The bytes 00 00 04 38 give 1080.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The socket sits in a shared_ptr so that SharedConnection can keep it after this coroutine ends.
// On failure the last reference goes with the coroutine, which closes it.
asio::awaitable<Result<std::shared_ptr<tcp::socket>>> shared_socket_connect(std::uint16_t port,
                                                                           Clock::duration limit) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  const auto ec = co_await connect_within(*socket, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), limit,
                                          true);
  if (ec == asio::error::timed_out) co_return fail(std::string(CONNECT_TIMED_OUT));
  if (ec) co_return fail(std::string(CONNECT_FAILED) + ec.message());
  co_return socket;
}

// The outcome in a struct of its own: raced with `||`, a bare std::variant would be merged into the race's
// variant, and its error alternative read as the other branch winning.
struct CoreOutcome {
  SharedHandshakeOutcome value;
};

// Steps 1 to 6 of the handshake: video, header, control.
asio::awaitable<CoreOutcome> handshake_core(SharedForwards ports, bool want_audio) {
  // adb itself accepts connections on a forwarded port, so a successful connect does not prove
  // that a server is listening on the device. Only the arrival of the header does, which is why it
  // is read before control is opened.
  auto video = co_await shared_socket_connect(ports.video, SHARED_CONNECT_LIMIT);
  if (!video) co_return CoreOutcome{SharedNoAnswer{}};
  std::uint8_t header[SHARED_HEADER_SIZE];
  // No limit of its own: the race against the sleep in shared_handshake ends a read that stalls.
  const auto r = co_await read_exact(**video, asio::buffer(header), std::nullopt);
  if (r.ec) co_return CoreOutcome{SharedNoAnswer{}};  // "shared header: early eof" and the like: no answer
  auto info = parse_shared_header(header, want_audio);
  // Returned as Failure and not as SharedNoAnswer, so the caller can tell an unsuitable server
  // from one that has not come up.
  if (!info) co_return CoreOutcome{info.failure()};
  auto control = co_await shared_socket_connect(ports.control, SHARED_CONNECT_LIMIT);
  if (!control) co_return CoreOutcome{SharedNoAnswer{}};
  // Audio stays null here; shared_handshake fills it in afterwards under a separate limit.
  co_return CoreOutcome{SharedConnection{*video, *control, nullptr, *info}};
}

}  // namespace

// A single-quoted shell string has no escape character, so a quote in the path closes the string,
// adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
std::string shell_quote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

asio::awaitable<Result<CommandOutput>> shared_adb_command(std::filesystem::path adb, std::vector<std::string> args,
                                                          std::chrono::steady_clock::duration limit) {
  // Named, not temporaries of the co_await expression (g++ 12 destroys those twice).
  std::string label = "shared adb";
  auto r = co_await run_adb_async(std::move(adb), std::move(args), limit, std::move(label));
  // A command that ran but exited with a nonzero code also counts as success here, so callers have
  // to look at exit_code themselves.
  if (r.ok()) co_return std::move(r.output());
  if (r.error().kind == ProcessErrorKind::TIMED_OUT) co_return fail(std::string(ADB_TIMED_OUT));
  co_return fail(std::string(ADB_FAILED) + r.error().message);
}

// The ports are handled one after the other, each under the default 3 s limit, so an adb that
// hangs can hold the caller for about 9 s.
asio::awaitable<void> remove_shared_forwards(std::filesystem::path adb, std::string device_key,
                                             SharedForwards forwards) {
  const std::array<std::uint16_t, 3> ports{forwards.video, forwards.control, forwards.audio};
  for (std::uint16_t port : ports) {
    std::vector<std::string> args{"-s", device_key, "forward", "--remove", "tcp:" + std::to_string(port)};
    auto ignored = co_await shared_adb_command(adb, std::move(args));
    (void)ignored;
  }
}

// The scripts recognise a running server by scid=00004010, shared=true and keep_resident=true on
// its command line. A change to these options has to be made in the script patterns too, or
// running servers are no longer found.
std::vector<std::string> shared_server_options(const StreamOptions& o) {
  auto out = server_options(SHARED_SCID, ServerOptions{o.max_size, o.max_fps, o.video_bit_rate, o.audio_bit_rate, true},
                            true);
  out.emplace_back("shared=true");
  out.emplace_back("keep_resident=true");
  out.push_back("shared_idle_timeout=" + std::to_string(SHARED_IDLE_TIMEOUT_MS));
  return out;
}

// keep_line is pasted in just before the kill, where $q, $c and $e hold the pid, command line and
// environment, and it must bring its own newline. on_stop is a command without a trailing
// separator, as " ;;" follows it directly.
std::string shared_server_scan(std::string_view keep_line, std::string_view on_stop) {
  // /proc separates entries by NUL bytes, hence the tr calls. The command line alone does not
  // decide: the CLASSPATH in the environment must also begin with this console's jar prefix, so a
  // scrcpy server started from another jar is left running. On a device without pgrep the scan
  // does nothing.
  return std::string(
             "if command -v pgrep >/dev/null 2>&1; then\n"
             "  for q in $(pgrep -f 'scrcpy[.]Server 4[.]1' 2>/dev/null); do\n"
             "    [ -d \"/proc/$q\" ] || continue\n"
             "    c=$(tr '\\000' ' ' < \"/proc/$q/cmdline\" 2>/dev/null)\n"
             "    case \"$c\" in *scid=00004010*) ;; *) continue ;; esac\n"
             "    case \"$c\" in *shared=true*) ;; *) continue ;; esac\n"
             "    e=$(tr '\\000' '\\n' < \"/proc/$q/environ\" 2>/dev/null)\n") +
         std::string(keep_line) + "    case \"$e\" in *'CLASSPATH=" + DEVICE_JAR_PREFIX + "'*) kill \"$q\" 2>/dev/null; " +
         std::string(on_stop) +
         " ;; esac\n"
         "  done\n"
         "fi\n";
}

// Prints "reused" when the pid file names a live shared server with keep_resident=true, otherwise
// clears the way and prints "started". The command line is checked because the system may have
// given an old pid to another process. Size and rates are not compared, so a reused server keeps
// the ones it was started with; the header tells the caller which they are.
std::string shared_start_script(const std::string& jar, const StreamOptions& options) {
  std::string opts;
  // The options enter the script unquoted, so none may contain a blank or a shell metacharacter.
  for (const auto& o : shared_server_options(options)) opts += " " + o;
  // mkdir either creates the directory or fails, which makes it usable as a lock between scripts
  // running at once. A lock is broken only when its owner file holds a pid that is gone from
  // /proc; an empty file may mean that the holder is between mkdir and echo. The EXIT trap is set
  // after the lock is won, so giving up with 24 does not remove another script's lock. Twenty
  // tries at 0.05 s make about 1 s.
  std::ostringstream s;
  // Every wait is "sleep 0.05". The lock directory's owner file names the script that holds it.
  s << "P=" << shell_quote(jar + ".shared.pid") << "; L=" << shell_quote(jar + ".shared.log")
    << "; J=" << shell_quote(jar) << "; K=" << shell_quote(jar + ".shared.pid.lock") << "\n"
    << "n=0\n"
       "while ! mkdir \"$K\" 2>/dev/null; do\n"
       "  o=$(cat \"$K/owner\" 2>/dev/null)\n"
       "  case \"$o\" in ''|*[!0-9]*) ;; *) if [ ! -d \"/proc/$o\" ]; then rm -f \"$K/owner\"; rmdir \"$K\" 2>/dev/null; fi ;; esac\n"
       "  n=$((n+1))\n"
       "  if [ \"$n\" -ge 20 ]; then echo 'shared startup lock busy' >&2; exit 24; fi\n"
       "  sleep 0.05\n"
       "done\n"
       "echo $$ > \"$K/owner\"\n"
       "trap 'rm -f \"$K/owner\"; rmdir \"$K\" 2>/dev/null' EXIT\n"
       "p=$(cat \"$P\" 2>/dev/null)\n"
       "case \"$p\" in ''|*[!0-9]*) ;; *)\n"
       "  if [ -d \"/proc/$p\" ]; then\n"
       "    c=$(tr '\\000' ' ' < \"/proc/$p/cmdline\" 2>/dev/null)\n"
       "    if echo \"$c\" | grep -q 'com.genymobile.scrcpy.Server 4.1 .*shared=true'; then\n"
       "      case \"$c\" in *keep_resident=true*) echo reused; exit 0 ;; esac\n"
       "      kill \"$p\" 2>/dev/null\n"
       "      i=0\n"
       "      while [ -d \"/proc/$p\" ]; do\n"
       "        i=$((i+1))\n"
       "        if [ \"$i\" -ge 40 ]; then echo 'old shared server still stopping' >&2; exit 25; fi\n"
       "        sleep 0.05\n"
       "      done\n"
       "    fi\n"
       "  fi ;;\n"
       "esac\n"
       "s=0\n"
    << shared_server_scan("    case \"$e\" in *\"CLASSPATH=$J\"*) continue ;; esac\n", "s=1")
    <<        "if [ \"$s\" = 1 ]; then\n"
       "  i=0\n"
       "  while grep -q '@scrcpy_00004010$' /proc/net/unix 2>/dev/null && [ \"$i\" -lt 40 ]; do i=$((i+1)); sleep 0.05; done\n"
       "fi\n"
       "if grep -q '@scrcpy_00004010$' /proc/net/unix 2>/dev/null; then echo 'shared socket occupied by another server' >&2; exit 23; fi\n"
       "CLASSPATH=\"$J\" nohup app_process / "
    << SCRCPY_SERVER_CLASS << " " << SCRCPY_SERVER_VERSION << opts
    << " </dev/null >\"$L\" 2>&1 &\n"
       "echo $! > \"$P\"\n"
       "echo started\n";
  // The scan spares servers of this same jar and sets s=1 for others it stops; the script then
  // waits up to 40 × 0.05 s = 2 s for their socket name to leave /proc/net/unix. A name still
  // present ends in exit 23, since a second server could not bind it. The new server's streams are
  // redirected and it runs under nohup, so the adb shell can end while it lives on.
  return s.str();
}

// The printed word is part of the contract: shared_guard compares it with "reused". The script's
// exit codes are not told apart; their standard error line ends up in the error text.
asio::awaitable<Result<std::string>> shared_server_start(std::filesystem::path adb, std::string device_key,
                                                         std::string device_jar, StreamOptions options) {
  std::vector<std::string> args{"-s", device_key, "shell", shared_start_script(device_jar, options)};
  auto r = co_await shared_adb_command(adb, std::move(args), SHARED_START_ADB_LIMIT);
  if (!r) co_return r.failure();
  if (r->exit_code == 0) co_return std::string(trim_ascii(utf8_lossy(r->out)));
  co_return fail(std::string(SERVER_UNAVAILABLE) + std::string(trim_ascii(utf8_lossy(r->err))));
}

// Each line holds device, local end and remote end. For "emulator-5554 tcp:40001
// localabstract:scrcpy_00004010" with matching arguments the result is 40001; a line whose port
// does not parse is passed over and the search goes on.
std::optional<std::uint16_t> find_shared_forward(std::string_view listing, std::string_view device_key,
                                                 std::string_view remote) {
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() != 3 || f[0] != device_key || f[2] != remote || !f[1].starts_with("tcp:")) continue;
    if (auto port = parse_forward_port(std::string_view(f[1]).substr(4))) return port;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::uint16_t>> shared_forward(std::filesystem::path adb, std::string device_key,
                                                      std::string listing, std::string suffix) {
  const std::string remote = remote_name(suffix);
  if (auto port = find_shared_forward(listing, device_key, remote)) co_return *port;
  // With tcp:0 adb picks a free local port and prints it, so the port is read from standard output
  // below.
  std::vector<std::string> args{"-s", device_key, "forward", "tcp:0", remote};
  auto r = co_await shared_adb_command(adb, std::move(args));
  if (!r) co_return r.failure();
  if (r->exit_code != 0) co_return fail(std::string(FORWARD_FAILED) + std::string(trim_ascii(utf8_lossy(r->err))));
  auto port = parse_forward_port(trim_ascii(utf8_lossy(r->out)));
  if (!port) co_return fail(std::string(FORWARD_NO_PORT));
  co_return *port;
}

// The fields add up to the whole header: 1 + 64 + 4 + 4 + 2 + 2 + 5 × 4 = 97. Marker and version
// are checked first, because the other offsets mean nothing in a different layout.
Result<SharedStreamInfo> parse_shared_header(const std::uint8_t (&h)[SHARED_HEADER_SIZE], bool want_audio) {
  //  0: 0 | 1..64: device name | 65..68: codec id | 69..72: "Y41S" | 73..74: version 1 | 75..76: flags
  //  77: A max size | 81: B max fps | 85: C bit rate | 89: D width | 93: E height (all big-endian)
  const unsigned version = (unsigned{h[73]} << 8) | h[74];
  if (h[0] != 0 || std::memcmp(h + 69, "Y41S", 4) != 0 || version != 1) return fail(std::string(HEADER_VERSION));
  const std::uint8_t(&id)[4] = *reinterpret_cast<const std::uint8_t(*)[4]>(h + 65);
  const auto codec = codec_from_id(id);
  if (!codec) return fail(std::string(HEADER_NO_CODEC));
  if (*codec != VideoCodec::H264) return fail(std::string(HEADER_NOT_H264));
  SharedStreamInfo info;
  const std::string_view name(reinterpret_cast<const char*>(h + 1), 64);
  // A name that fills all 64 bytes has no NUL; find then returns npos and substr takes the full
  // field.
  info.device_name = utf8_lossy(name.substr(0, name.find('\0')));
  // The flags are big-endian, so their lowest bit lies in the second byte, 76.
  info.audio = (h[76] & 0x01) != 0;
  info.max_size = be32(h + 77);
  info.max_fps = be32(h + 81);
  info.bit_rate = be32(h + 85);
  info.width = be32(h + 89);
  info.height = be32(h + 93);
  if (want_audio && !info.audio) return fail(std::string(HEADER_NO_AUDIO));
  return info;
}

asio::awaitable<SharedHandshakeOutcome> shared_handshake(Clock::duration limit, SharedForwards ports, bool want_audio,
                                                         TraceSpanPtr span) {
  using asio::experimental::awaitable_operators::operator||;
  auto clock = SessionClock::current();
  auto race = handshake_core(ports, want_audio) || clock->sleep(limit);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return SharedNoAnswer{};  // whatever was connected is closed with the losing branch
  SharedHandshakeOutcome out = std::get<0>(std::move(r)).value;
  auto* conn = std::get_if<SharedConnection>(&out);
  if (conn && want_audio) {
    // Audio is optional and comes after the main limit, so it can add up to 800 ms to the call;
    // that sleep ends before the 3 s connect limit does. A time-out or error leaves only a trace
    // and a null audio socket, and the connection still counts.
    auto audio_race = shared_socket_connect(ports.audio, SHARED_CONNECT_LIMIT) || clock->sleep(SHARED_AUDIO_CONNECT_LIMIT);
    auto audio = co_await std::move(audio_race);
    if (audio.index() == 1) {
      stream_trace_step(span, "shared_audio_timeout");
    } else if (auto& a = std::get<0>(audio); !a) {
      stream_trace_step(span, "shared_audio_unavailable", {{"err", a.error()}});
    } else {
      conn->audio = *a;
    }
  }
  co_return out;
}

// Takes the upper quartile of the last eight return gaps and keeps the stream warm for four times
// that, at most 30 minutes. Eight gaps give k = 27 / 4 = 6, so a sixth-smallest gap of 120 s makes
// a window of 480 s.
Clock::duration keep_warm_window(DeviceSession& session) {
  std::vector<Clock::duration> gaps;
  {
    // Copied out so that the lock is not held during the sort.
    auto g = session.return_gaps.lock_anyway();
    gaps.assign(g->begin(), g->end());
  }
  if (gaps.empty()) return KEEP_WARM_DEFAULT;
  const std::size_t n = std::min<std::size_t>(gaps.size(), 8);
  std::vector<Clock::duration> newest(gaps.end() - static_cast<long>(n), gaps.end());
  std::sort(newest.begin(), newest.end());
  // For n from 1 to 8 this lies between 1 and n, so k - 1 is a valid index.
  const std::size_t k = (3 * n + 3) / 4;  // ceil(3n / 4)
  const Clock::duration p = newest[k - 1];
  // Quick returns get the full window instead of a multiple: 29 s gives 30 minutes, whereas 30 s
  // gives 2 minutes.
  if (p < KEEP_WARM_SHORT_GAP) return KEEP_WARM_MAX;
  return std::min<Clock::duration>(4 * p, KEEP_WARM_MAX);
}

// The shared_ptr parameter keeps the session alive for as long as the loop runs, which is what
// makes the reference s valid across suspensions.
asio::awaitable<void> shared_guard(DeviceSessionPtr session, GuardArgs args, WatchSignal<bool>::Receiver close) {
  DeviceSession& s = *session;
  auto clock = SessionClock::current();
  std::uint64_t last_frames = 0;
  std::uint64_t ticks = 0;
  for (;;) {
    using asio::experimental::awaitable_operators::operator||;
    auto race = clock->sleep(GUARD_TICK) || close.changed();
    auto r = co_await std::move(race);
    // The signal is also read when the tick wins, which catches a close that arrived during the
    // adb calls of the previous round.
    if (r.index() == 1 || close.borrow()) co_return;
    ++ticks;
    if (ticks % 2 == 0) {
      const std::uint64_t frames = s.frame_count.load();
      // A counter lower than last time must have been reset; the unsigned subtraction would wrap
      // to a huge number, so the delta is 0.
      const std::uint64_t delta = frames >= last_frames ? frames - last_frames : 0;
      last_frames = frames;
      const bool ready = s.stream_ready.load();
      if (!s.stream_paused.load() && (delta > 0 || ready)) {
        stream_trace_event("grp", s.device_key, "frames",
                           {{"d10s", std::to_string(delta)}, {"ready", ready ? "1" : "0"},
                            {"viewers", std::to_string(s.viewer_count.load())}});
      }
    }
    // Each path through this branch continues the loop, so the warm window below applies only to
    // sessions not on the shared server.
    if (s.shared_active.load() && !s.shared_disabled.load()) {
      if (s.viewer_count.load() != 0 || !args.device_jar) continue;
      // try_lock does not wait: if the slot is taken, this round is skipped and the next tick
      // tries again. Once won, the slot is held across the adb calls until the round ends.
      AsyncMutex::Guard slot = s.shared_slot_lock.try_lock();
      if (!slot || !s.shared_slot.started || s.viewer_count.load() != 0) continue;
      if (is_network_adb_target(args.device_key)) {
        // An unreachable network instance costs a 300 ms probe instead of an adb call that may
        // last 15 s.
        const bool open = co_await adb_port_open_async(args.device_key, GUARD_PORT_PROBE);
        if (!open) continue;
      }
      // The options are copied and the temporary lock is released at the end of this statement,
      // before the coroutine suspends.
      const StreamOptions options = *s.stream_options.lock_anyway();
      auto started = co_await shared_server_start(args.adb, args.device_key, *args.device_jar, options);
      if (!started) {
        stream_trace_event("grp", s.device_key, "shared_guard_error", {{"err", started.error()}});
      } else if (*started != "reused") {
        stream_trace_event("grp", s.device_key, "shared_guard_spawn", {{"state", *started}});
      }
      continue;
    }
    std::optional<Clock::time_point> idle = *s.idle_since.lock_anyway();
    if (!idle) continue;
    const auto idle_for = clock->since(*idle);
    // Worked out anew on each tick, so a newly recorded gap takes effect at once. With no gaps the
    // window is 60 s, and the close follows at the first tick at or after that.
    const auto window = keep_warm_window(s);
    if (idle_for >= window) {
      stream_trace_event("grp", s.device_key, "warm_expire",
                         {{"idle_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_for).count())},
                          {"window_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count())}});
      request_session_close(s);
      co_return;
    }
  }
}

}  // namespace vornale
