/*
 * Serves one connection as a single coroutine: read the request head, look its target up in the
 * shared table, open the file on a blocking worker, then send the reply head and the body. The
 * table lock covers only the lookup; after that the connection works on its own copy of the entry.
 * A withdrawal reaches it through the cancel token, a server stop through the closed socket, and
 * both are tested after the waits that follow the lookup.
 */
#include "commands/cloud_drive/lan_request.hpp"

#include "commands/cloud_drive/lan_request_send.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto HEAD_DEADLINE = std::chrono::seconds(5);
constexpr std::size_t HEAD_PIECE = 1024;
constexpr std::size_t HEAD_LIMIT = 8192;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  std::shared_ptr<FileDescriptor> fd;
  std::uint64_t length = 0;
};

// Measures the open descriptor rather than the path, so the length belongs to the file being sent
// even if the path is replaced meanwhile. Both calls can block, hence the worker.
std::optional<OpenedFile> open_measured(const std::string& path) {
  auto fd = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

// Undoes a waker registration when the connection ends.
struct WakerRegistration {
  std::shared_ptr<ServeCancel> cancel;
  std::uint64_t id;
  // Harmless when the token was already cancelled at registration: the id is then 0, which matches
  // no waker.
  ~WakerRegistration() { cancel->forget(id); }
};

}  // namespace

// Takes the first two whitespace-separated words and ignores the rest, the HTTP version included:
// "GET /ab/x.apk HTTP/1.1" gives "/ab/x.apk". The method is case-sensitive, and a line that
// utf8_lossy would alter is refused.
std::optional<std::string> lan_request_target(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  if (utf8_lossy(line) != line) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  return std::string(words[1]);
}

asio::awaitable<void> handle_lan_request(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServedTable> table) {
  const asio::any_io_executor ex = socket->get_executor();
  // The timer and the waker hold the socket weakly, so a pending callback cannot keep a finished
  // connection open.
  const std::weak_ptr<tcp::socket> weak = socket;
  auto close_socket = [weak] {
    boost::system::error_code ignored;
    if (auto s = weak.lock()) s->close(ignored);
  };
  boost::system::error_code ec;

  // The head, within 5 s of the start; a slow body later is never cut off.
  asio::steady_timer deadline(ex, HEAD_DEADLINE);
  // Cancelling or destroying the timer completes this wait with an error, so only a real expiry
  // closes the socket, which in turn ends the pending read.
  deadline.async_wait([close_socket](boost::system::error_code e) {
    if (!e) close_socket();
  });
  std::string head;
  char piece[HEAD_PIECE];
  for (;;) {
    const std::size_t n = co_await socket->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Tested before appending: a head of exactly 8192 bytes still passes, one byte more ends the
    // connection without a reply.
    if (head.size() + n > HEAD_LIMIT) co_return;
    head.append(piece, n);
    // Searches everything received so far, so a blank line split across two reads is still found.
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
  }
  deadline.cancel();
  const auto target = lan_request_target(head);
  if (!target) co_return;

  // Copied under the lock, because the mutex must not be held across a co_await and a withdrawal
  // may erase the table's entry at any moment. A null cancel afterwards means the target was not
  // found.
  ServedEntry entry;
  {
    std::lock_guard l(table->m);
    auto it = table->files.find(*target);
    if (it != table->files.end()) entry = it->second;
  }
  if (!entry.cancel) {
    co_await asio::async_write(*socket, asio::buffer(LAN_NOT_FOUND_REPLY), asio::redirect_error(asio::use_awaitable, ec));
    socket->close(ec);
    co_return;
  }

  // A withdrawal closes the socket from this connection's executor; every wake-up checks for it.
  const std::uint64_t waker = entry.cancel->on_cancel([ex, close_socket] { asio::post(ex, close_socket); });
  const WakerRegistration registered{entry.cancel, waker};
  // Both tests are needed: the token turns true before the posted close has run, while a stopping
  // server closes the socket without touching the token.
  const std::function<bool()> stopped = [&] { return entry.cancel->cancelled() || !socket->is_open(); };

  const std::string& path = entry.path;
  auto open_file = [&path] { return open_measured(path); };
  std::optional<OpenedFile> file = co_await run_blocking(open_file);
  if (stopped() || !file) co_return;

  // Exactly the length measured now: a file that grows meanwhile does not break the framing.
  const std::uint64_t length = file->length;
  const std::string reply_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\nContent-Length: " +
      std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(*socket, asio::buffer(reply_head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || stopped()) co_return;

  const BodyEnd end = co_await send_file_body(*socket, file->fd->get(), length, stopped);
  // A file that shrank meanwhile ends with the connection: the short body tells the client.
  if (end != BodyEnd::SENT) co_return;
  // Ends the sending side only after the full body was queued; on the other paths the socket
  // closes when its last owner lets go.
  socket->shutdown(tcp::socket::shutdown_send, ec);
  socket->close(ec);
}

}  // namespace vornale
