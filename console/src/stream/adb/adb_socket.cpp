#include "stream/adb/adb_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace vornale {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The sync service's largest data chunk.
constexpr std::size_t SYNC_CHUNK = 64 * 1024;

enum class Op { GET_STATE, CONNECT, FORWARD, FORWARD_REMOVE, FORWARD_LIST, REVERSE, REVERSE_REMOVE, SHELL, PUSH };

struct Plan {
  Op op;
  std::string serial;
  std::string first, second;  // the command's own arguments
};

bool plain(const std::string& arg) { return !arg.empty() && arg[0] != '-'; }

std::optional<Plan> parse_plan(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "forward" && args[1] == "--list") return Plan{Op::FORWARD_LIST, {}, {}, {}};
  if (args.size() == 2 && args[0] == "connect" && plain(args[1])) return Plan{Op::CONNECT, {}, args[1], {}};
  if (args.size() < 3 || args[0] != "-s" || !plain(args[1])) return std::nullopt;
  const std::string& serial = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (rest.size() == 1 && rest[0] == "get-state") return Plan{Op::GET_STATE, serial, {}, {}};
  if (rest.size() == 2 && rest[0] == "shell" && plain(rest[1])) return Plan{Op::SHELL, serial, rest[1], {}};
  if (rest.size() != 3) return std::nullopt;
  const bool removal = rest[1] == "--remove" && plain(rest[2]);
  const bool pair = plain(rest[1]) && plain(rest[2]);
  if (rest[0] == "forward" && removal) return Plan{Op::FORWARD_REMOVE, serial, rest[2], {}};
  if (rest[0] == "forward" && pair) return Plan{Op::FORWARD, serial, rest[1], rest[2]};
  if (rest[0] == "reverse" && removal) return Plan{Op::REVERSE_REMOVE, serial, rest[2], {}};
  // A device-side port 0 makes the device answer with the port it chose: left to adb.
  if (rest[0] == "reverse" && pair && rest[1] != "tcp:0") return Plan{Op::REVERSE, serial, rest[1], rest[2]};
  if (rest[0] == "push" && pair) return Plan{Op::PUSH, serial, rest[1], rest[2]};
  return std::nullopt;
}

// Only the adb program itself is replaced by the socket: a script in its place (a test's stand-in, a wrapper)
// may do more than the protocol.
bool is_adb_program(const fs::path& adb) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mutex);
  auto [it, fresh] = known.try_emplace(adb.string(), false);
  if (fresh) {
    char magic[4] = {};
    std::ifstream in(adb, std::ios::binary);
    it->second = in.read(magic, sizeof magic) && std::string_view(magic, 4) == "\x7f" "ELF";
  }
  return it->second;
}

// The exchange cannot go on, and nothing was done on the device yet that a rerun would repeat wrongly.
struct LeaveToAdb {};

struct Link {
  tcp::socket socket;

  awaitable<void> request(std::string text) {
    if (text.size() > 0xffff) throw LeaveToAdb{};
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", text.size());
    std::string message = std::string(head, 4) + text;
    co_await asio::async_write(socket, asio::buffer(message), use_awaitable);
  }
  awaitable<std::string> exact(std::size_t n) {
    std::string bytes(n, '\0');
    if (n > 0) co_await asio::async_read(socket, asio::buffer(bytes), use_awaitable);
    co_return bytes;
  }
  awaitable<std::string> hex_string() {
    std::string head = co_await exact(4);
    std::string body = co_await sized(std::move(head));
    co_return body;
  }
  // The text whose length the 4 hex digits give.
  awaitable<std::string> sized(std::string head) {
    std::size_t n = 0;
    for (char c : head) {
      const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) throw LeaveToAdb{};
      n = n * 16 + static_cast<std::size_t>(v);
    }
    std::string body = co_await exact(n);
    co_return body;
  }
  // A length-prefixed text, or none when the server closes the connection instead.
  awaitable<std::optional<std::string>> optional_hex_string() {
    char first = 0;
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(&first, 1), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    std::string head = co_await exact(3);
    head.insert(head.begin(), first);
    std::string body = co_await sized(std::move(head));
    co_return body;
  }
  // OKAY, or FAIL with the server's message (returned); anything else is a protocol fault.
  awaitable<std::optional<std::string>> failure() {
    const std::string word = co_await exact(4);
    if (word == "OKAY") co_return std::nullopt;
    if (word != "FAIL") throw LeaveToAdb{};
    std::string message = co_await hex_string();
    co_return message;
  }
};

awaitable<Link> open_link(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  Link link{tcp::socket(ex)};
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  co_await link.socket.async_connect(server, asio::redirect_error(use_awaitable, ec));
  if (ec) throw LeaveToAdb{};  // no server there: the adb program starts one
  co_return link;
}

CommandOutput answered(std::string out, std::string err, int code) {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// The adb program's words for a refusal: host queries say "error: …", tunnel commands "adb: error: …".
CommandOutput refused(std::string_view prefix, const std::string& message) {
  return answered({}, std::string(prefix) + message + "\n", 1);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::string sync_word(std::string_view id, std::uint32_t value) {
  std::string out(id);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

bool has_feature(const std::string& list, std::string_view feature) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const auto end = std::min(list.find(',', at), list.size());
    if (std::string_view(list).substr(at, end - at) == feature) return true;
    at = end + 1;
  }
  return false;
}

void append_capped(std::string& to, const std::string& bytes) {
  if (to.size() < CHILD_OUTPUT_CAP) to.append(bytes, 0, std::min(bytes.size(), CHILD_OUTPUT_CAP - to.size()));
}

// The device's feature list, or its refusal.
struct Features {
  std::optional<std::string> list;
  std::string refusal;
};
awaitable<Features> device_features(std::uint16_t port, const std::string& serial) {
  Link link = co_await open_link(port);
  std::string query = "host-serial:" + serial + ":features";
  co_await link.request(std::move(query));
  auto no = co_await link.failure();
  if (no) co_return Features{std::nullopt, *no};
  std::string list = co_await link.hex_string();
  co_return Features{std::move(list), {}};
}

awaitable<std::optional<std::string>> to_device(Link& link, const std::string& serial) {
  std::string query = "host:transport:" + serial;
  co_await link.request(std::move(query));
  auto no = co_await link.failure();
  co_return no;
}

awaitable<CommandOutput> tunnel(std::uint16_t port, const Plan& plan) {
  constexpr std::string_view ADB_ERROR = "adb: error: ";
  Link link = co_await open_link(port);
  if (plan.op == Op::FORWARD_LIST) {
    std::string query = "host:list-forward";
    co_await link.request(std::move(query));
    auto no = co_await link.failure();
    if (no) throw LeaveToAdb{};
    std::string listing = co_await link.hex_string();
    co_return answered(listing + "\n", {}, 0);  // adb ends the listing with a line of its own
  }
  auto no = co_await to_device(link, plan.serial);
  if (no) co_return refused(ADB_ERROR, *no);
  std::string service;
  switch (plan.op) {
    case Op::FORWARD: service = "host:forward:" + plan.first + ";" + plan.second; break;
    case Op::FORWARD_REMOVE: service = "host:killforward:" + plan.first; break;
    case Op::REVERSE: service = "reverse:forward:" + plan.first + ";" + plan.second; break;
    default: service = "reverse:killforward:" + plan.first; break;
  }
  co_await link.request(std::move(service));
  // The first status is the server's (or the device service's), the second the tunnel's own.
  for (int i = 0; i < 2; ++i) {
    no = co_await link.failure();
    if (no) co_return refused(ADB_ERROR, *no);
  }
  if (plan.op != Op::FORWARD) co_return answered({}, {}, 0);
  // The port follows when the server opened a listener; a forward that stood already gets none.
  auto bound = co_await link.optional_hex_string();
  co_return answered(bound ? *bound + "\n" : std::string(), {}, 0);
}

// "wc -c < PATH 2>/dev/null || echo WORD" with a plain path: the size of a file, or WORD when it is missing.
struct SizeProbe {
  std::string path, missing_word;
};
std::optional<SizeProbe> size_probe_of(const std::string& command) {
  static const std::regex form(R"(wc -c < ([A-Za-z0-9_./+-]+) 2>/dev/null \|\| echo ([A-Za-z-]+))");
  std::smatch m;
  if (!std::regex_match(command, m, form)) return std::nullopt;
  return SizeProbe{m[1].str(), m[2].str()};
}

// A sync connection to the device (LeaveToAdb when it cannot be had; stat and push rerun harmlessly).
awaitable<Link> sync_link(std::uint16_t port, const std::string& serial) {
  Link link = co_await open_link(port);
  auto no = co_await to_device(link, serial);
  if (no) throw LeaveToAdb{};
  std::string sync = "sync:";
  co_await link.request(std::move(sync));
  no = co_await link.failure();
  if (no) throw LeaveToAdb{};
  co_return link;
}

// STA2 of one path: the reply's error code and mode.
struct RemoteStat {
  std::uint32_t error = 0, mode = 0;
  std::uint64_t size = 0;
};
awaitable<RemoteStat> remote_stat(Link& link, const std::string& path) {
  std::string query = sync_word("STA2", static_cast<std::uint32_t>(path.size())) + path;
  co_await asio::async_write(link.socket, asio::buffer(query), use_awaitable);
  const std::string reply = co_await link.exact(72);  // id, error, dev, ino, mode, nlink, uid, gid, size, ...
  if (reply.compare(0, 4, "STA2") != 0) throw LeaveToAdb{};
  RemoteStat st;
  st.error = le32(reply, 4);
  st.mode = le32(reply, 24);
  st.size = le32(reply, 40) | (std::uint64_t{le32(reply, 44)} << 32);
  co_return st;
}

awaitable<void> sync_quit(Link& link) {
  std::string quit = sync_word("QUIT", 0);
  co_await asio::async_write(link.socket, asio::buffer(quit), use_awaitable);
}

awaitable<CommandOutput> shell(std::uint16_t port, const Plan& plan, bool& committed) {
  constexpr std::string_view ERROR = "error: ";
  const Features features = co_await device_features(port, plan.serial);
  if (!features.list) co_return refused(ERROR, features.refusal);
  // The jar size probe is answered by a file stat, with the shell line's own text and without starting a
  // shell on the device.
  if (auto probe = size_probe_of(plan.first); probe && has_feature(*features.list, "stat_v2")) {
    Link link = co_await sync_link(port, plan.serial);
    const RemoteStat st = co_await remote_stat(link, probe->path);
    co_await sync_quit(link);
    const bool file = st.error == 0 && S_ISREG(st.mode);
    co_return answered((file ? std::to_string(st.size) : probe->missing_word) + "\n", {}, 0);
  }
  // Without the v2 shell the exit status and standard error are lost: the adb program handles that device.
  if (!has_feature(*features.list, "shell_v2")) throw LeaveToAdb{};
  Link link = co_await open_link(port);
  auto no = co_await to_device(link, plan.serial);
  if (no) co_return refused(ERROR, *no);
  std::string service = "shell,v2,";
  if (const char* term = std::getenv("TERM")) service += "TERM=" + std::string(term) + ",";
  service += "raw:" + plan.first;
  co_await link.request(std::move(service));
  no = co_await link.failure();
  if (no) co_return refused(ERROR, *no);
  committed = true;
  // Standard input is empty, as a child's null device.
  const std::string close_stdin("\x04\0\0\0\0", 5);
  co_await asio::async_write(link.socket, asio::buffer(close_stdin), use_awaitable);
  CommandOutput out;
  for (;;) {
    const std::string head = co_await link.exact(5);
    // The length is the stream's word: the body is read in pieces as it comes, never held whole, so a packet
    // that claims gigabytes costs no more than the bytes that really arrive.
    std::string* to = head[0] == 1 ? &out.out : head[0] == 2 ? &out.err : nullptr;
    std::optional<unsigned char> status;
    for (std::size_t left = le32(head, 1); left > 0;) {
      const std::string piece = co_await link.exact(std::min(left, SYNC_CHUNK));
      left -= piece.size();
      if (to) append_capped(*to, piece);
      if (!status) status = static_cast<unsigned char>(piece[0]);
    }
    if (head[0] == 3) {
      out.exit_code = status.value_or(1);
      co_return out;
    }
  }
}

awaitable<CommandOutput> push(std::uint16_t port, const Plan& plan) {
  struct stat st {};
  if (::stat(plan.first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw LeaveToAdb{};
  std::ifstream in(plan.first, std::ios::binary);
  if (!in) throw LeaveToAdb{};
  const Features features = co_await device_features(port, plan.serial);
  if (!features.list || !has_feature(*features.list, "stat_v2") || !has_feature(*features.list, "fixed_push_mkdir")) {
    throw LeaveToAdb{};  // refusals and older devices: the adb program's words and ways
  }
  const auto begin = std::chrono::steady_clock::now();
  Link link = co_await sync_link(port, plan.serial);
  std::string remote = plan.second;
  const RemoteStat target = co_await remote_stat(link, remote);
  if (target.error == 0 && S_ISDIR(target.mode)) remote += "/" + fs::path(plan.first).filename().string();

  const std::string spec = remote + "," + std::to_string(st.st_mode & (S_IFMT | 07777));
  std::string send = sync_word("SEND", static_cast<std::uint32_t>(spec.size())) + spec;
  co_await asio::async_write(link.socket, asio::buffer(send), use_awaitable);
  std::string chunk(SYNC_CHUNK, '\0');
  std::uint64_t total = 0;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    total += n;
    std::string data = sync_word("DATA", static_cast<std::uint32_t>(n)) + chunk.substr(0, n);
    co_await asio::async_write(link.socket, asio::buffer(data), use_awaitable);
  }
  std::string done = sync_word("DONE", static_cast<std::uint32_t>(st.st_mtime));
  co_await asio::async_write(link.socket, asio::buffer(done), use_awaitable);
  const std::string reply = co_await link.exact(8);
  // A refused file: the adb program words it (pushing again is harmless).
  if (reply.compare(0, 4, "OKAY") != 0) throw LeaveToAdb{};
  co_await sync_quit(link);

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  char line[256];
  std::snprintf(line, sizeof line, ": 1 file pushed, 0 skipped. %.1f MB/s (%llu bytes in %.3fs)\n",
                secs > 0 ? static_cast<double>(total) / 1e6 / secs : 0.0, static_cast<unsigned long long>(total), secs);
  co_return answered(plan.first + line, {}, 0);
}

// The answer, or none when the adb program has to run.
struct Outcome {
  std::optional<CommandOutput> output;
};

awaitable<Outcome> exchange(Plan plan, std::uint16_t port) {
  bool committed = false;
  try {
    switch (plan.op) {
      case Op::GET_STATE: {
        Link link = co_await open_link(port);
        std::string query = "host-serial:" + plan.serial + ":get-state";
        co_await link.request(std::move(query));
        auto no = co_await link.failure();
        if (no) co_return Outcome{refused("error: ", *no)};
        std::string state = co_await link.hex_string();
        co_return Outcome{answered(state + "\n", {}, 0)};
      }
      case Op::CONNECT: {
        Link link = co_await open_link(port);
        std::string query = "host:connect:" + plan.first;
        co_await link.request(std::move(query));
        auto no = co_await link.failure();
        if (no) throw LeaveToAdb{};
        std::string message = co_await link.hex_string();
        co_return Outcome{answered(message + "\n", {}, 0)};
      }
      case Op::SHELL: {
        CommandOutput out = co_await shell(port, plan, committed);
        co_return Outcome{std::move(out)};
      }
      case Op::PUSH: {
        CommandOutput out = co_await push(port, plan);
        co_return Outcome{std::move(out)};
      }
      default: {
        CommandOutput out = co_await tunnel(port, plan);
        co_return Outcome{std::move(out)};
      }
    }
  } catch (const LeaveToAdb&) {
  } catch (const boost::system::system_error&) {
  }
  // A device command that already started is not run twice: its stream ended without an exit status.
  if (committed) co_return Outcome{answered({}, {}, 1)};
  co_return Outcome{};
}

}  // namespace

std::optional<std::uint16_t> adb_server_port() {
  if (std::getenv("ADB_SERVER_SOCKET") || std::getenv("ANDROID_ADB_SERVER_ADDRESS")) return std::nullopt;
  const char* env = std::getenv(ADB_SERVER_PORT_ENV);
  if (!env || !*env) return ADB_DEFAULT_SERVER_PORT;
  unsigned long v = 0;
  for (const char* p = env; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 65535) return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool adb_socket_handles(const std::vector<std::string>& args) {
  const char* off = std::getenv(ADB_SOCKET_ENV);
  if (off && std::string_view(off) == "0") return false;
  return parse_plan(args).has_value();
}

awaitable<std::optional<ProcessResult>> adb_socket_run(fs::path adb, std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit, std::string label) {
  using namespace asio::experimental::awaitable_operators;
  auto plan = parse_plan(args);
  if (!plan || !adb_socket_handles(args) || !is_adb_program(adb)) co_return std::nullopt;
  const auto port = adb_server_port();
  if (!port) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = exchange(std::move(*plan), *port) || timer.async_wait(use_awaitable);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return ProcessResult(ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, limit)});
  auto& outcome = std::get<0>(r);
  if (!outcome.output) co_return std::nullopt;
  co_return ProcessResult(std::move(*outcome.output));
}

awaitable<ProcessResult> run_adb_async(fs::path adb, std::vector<std::string> args, std::chrono::nanoseconds limit,
                                       std::string label) {
  if (adb_socket_handles(args)) {
    auto answer = co_await adb_socket_run(adb, args, limit, label);
    if (answer) co_return std::move(*answer);
  }
  Command command{adb.string(), std::move(args), {}, {}};
  co_return co_await async_run_command(std::move(command), limit, std::move(label));
}

namespace {

// The socket client run on this thread; none when the adb program has to run, or the error when the thread's
// cancel token ended it.
std::optional<ProcessResult> socket_on_this_thread(const fs::path& adb, const std::vector<std::string>& args,
                                                   std::chrono::nanoseconds limit, std::string_view label) {
  if (ChildCancelScope::current_cancelled()) {
    return ProcessResult(ProcessError{ProcessErrorKind::CANCELLED, cancelled_message(label)});
  }
  std::optional<std::optional<ProcessResult>> got;
  asio::io_context io;
  asio::co_spawn(io, adb_socket_run(adb, args, limit, std::string(label)),
                 [&](std::exception_ptr failed, std::optional<ProcessResult> r) {
                   if (failed) got.emplace(std::nullopt);
                   else got.emplace(std::move(r));
                 });
  while (!got && !io.stopped()) {
    io.run_for(CHILD_POLL_INTERVAL);
    // Returning destroys the exchange with its socket.
    if (!got && ChildCancelScope::current_cancelled()) {
      return ProcessResult(ProcessError{ProcessErrorKind::CANCELLED, cancelled_message(label)});
    }
  }
  if (got && *got) return std::move(**got);
  return std::nullopt;
}

bool server_listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts the adb server once for every thread that found none: the first runs "adb start-server", the others
// wait for it and then find the server listening. True when a server listens afterwards.
bool start_server_once(const fs::path& adb, std::uint16_t port, std::chrono::nanoseconds limit) {
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (server_listens(port)) return true;
  auto r = run_command_with_timeout(Command{adb.string(), {"start-server"}, {}, {}}, limit, "adb start-server");
  return r.ok() && r.output().success() && server_listens(port);
}

}  // namespace

ProcessResult run_adb_blocking(const fs::path& adb, std::vector<std::string> args, std::chrono::nanoseconds limit,
                               std::string_view label) {
  if (adb_socket_handles(args)) {
    const auto begin = std::chrono::steady_clock::now();
    if (auto answer = socket_on_this_thread(adb, args, limit, label)) return std::move(*answer);
    // No server yet: one child starts it for all the commands that found none at once, which then go on
    // through the socket within what is left of their deadline.
    const auto port = adb_server_port();
    if (port && is_adb_program(adb) && !server_listens(*port) && start_server_once(adb, *port, limit)) {
      const auto left = limit - (std::chrono::steady_clock::now() - begin);
      if (left <= std::chrono::nanoseconds::zero()) {
        return ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, limit)};
      }
      auto answer = socket_on_this_thread(adb, args, std::chrono::duration_cast<std::chrono::nanoseconds>(left), label);
      if (answer && !answer->ok() && answer->error().kind == ProcessErrorKind::TIMED_OUT) {
        return ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, limit)};  // the whole deadline's text
      }
      if (answer) return std::move(*answer);
    }
  }
  return run_command_with_timeout(Command{adb.string(), std::move(args), {}, {}}, limit, label);
}

}  // namespace vornale
