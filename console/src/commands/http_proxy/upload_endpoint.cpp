/*
 * Runs a small loopback HTTP server that stages a page's file on disk and sends it on to an
 * instance. upload_endpoint starts the listener once; accept_loop then spawns serve_one for each
 * connection, which reads the head, lets answer() decide and writes one reply before closing. The
 * order in answer() matters: origin, preflight, method, token, target and declared size are
 * settled before a file is created or the body read. The loop and its connections share one
 * EndpointCore, and the StagedFile in serve_one removes the file when the connection ends.
 */
#include "commands/http_proxy/upload_endpoint.hpp"

#include "commands/http_proxy/upload_ask.hpp"
#include "commands/local_files/local_file_staging.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "http/http_client.hpp"
#include "support/runtime.hpp"
#include "support/strict_json.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vornale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// As much as a file staged for a box may hold elsewhere in the console.
constexpr std::uint64_t UPLOAD_BODY_LIMIT = LOCAL_FILE_LIMIT;
constexpr const char* UPLOAD_TOO_LARGE_TEXT = "文件过大（暂存上限 512MB），请改用云盘推送";
// Pieces of this size reach the instance with far fewer wake-ups than the library's 64 KiB.
constexpr long UPLOAD_SEND_BUFFER = 1024 * 1024;
// A page that stops sending mid-body does not hold its connection and staging file for ever.
constexpr auto BODY_READ_LIMIT = std::chrono::seconds(300);
// Before the start of an accepting answer that ran past the reply limit; the drive's push says the same.
constexpr const char* INSTANCE_ERROR_PREFIX = "设备返回错误: ";

// Held by shared_ptr in accept_loop and each serve_one, so the acceptor and token outlive the call
// that created them.
struct EndpointCore {
  fs::path staging_dir;
  std::string token;
  tcp::acceptor acceptor;
  EndpointCore(asio::any_io_executor ex, fs::path dir, std::string t)
      : staging_dir(std::move(dir)), token(std::move(t)), acceptor(std::move(ex)) {}
};

// The staging file of one request: created private and new, removed when the request ends however it ends.
struct StagedFile {
  fs::path path;
  // path stays empty until create_private has made the file, so a failed start removes nothing;
  // the error_code form keeps the destructor from throwing.
  ~StagedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

Result<void> create_private(const fs::path& dir, StagedFile& staged) {
  if (auto own = ensure_private_folder(dir); !own) return fail("创建暂存目录失败: " + own.error());
  const fs::path target = dir / (uuid_hex() + ".upload");
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link in its place; mode
  // 0600 leaves the file to its owner.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("创建暂存文件失败: " + std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  // Set only after the open succeeded, so the destructor cannot remove a file this request did not
  // create.
  staged.path = target;
  return {};
}

using Reply = bhttp::response<bhttp::string_body>;

Reply json_reply(bhttp::status status, unsigned version, const std::string& origin, const Json& body) {
  Reply r{status, version};
  r.set(bhttp::field::content_type, "application/json");
  r.set(bhttp::field::cache_control, "no-store");
  // Without this header a browser withholds the reply from the asking page; a refused origin comes
  // in as an empty string and gets none.
  if (!origin.empty()) r.set(bhttp::field::access_control_allow_origin, origin);
  r.keep_alive(false);
  r.body() = body.dump();
  // Called after the body is set, because it derives Content-Length from it.
  r.prepare_payload();
  return r;
}

Reply failure_reply(bhttp::status status, unsigned version, const std::string& origin, const std::string& text) {
  return json_reply(status, version, origin, Json{{"error", text}});
}

// The instance's answer to the staged file, as {status, contentType, text}.
asio::awaitable<Result<Json>> forward(const UploadAsk& ask, const fs::path& file) {
  http::Request req;
  req.method = "POST";
  req.url = upload_url(ask);
  req.timeout = ask.timeout;
  req.upload_buffer_size = UPLOAD_SEND_BUFFER;
  // The part names the staged path and leaves its value empty, so the file has to stay on disk
  // until fetch is done.
  req.form.push_back(http::FormPart{"file", "", ask.file_name, ask.content_type, file});
  req.body_limit = http::REPLY_BODY_LIMIT;
  auto op = http::shared_http_client().fetch(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer) co_return fail("request failed: " + answer.error());
  // An instance's answer is a short envelope: an accepting status whose answer runs past the limit is no
  // success, and its start is the reason. A refusing status goes to the page, cut, with its own number.
  const bool accepted = answer->head.status >= 200 && answer->head.status <= 299;
  if (answer->body_cut && accepted)
    co_return fail(INSTANCE_ERROR_PREFIX + std::string(trim_unicode_space(utf8_lossy(answer->body))));
  const std::optional<std::string> type = answer->head.header("content-type");
  // The instance's own status travels inside the record: a 404 from it reaches the page as HTTP
  // 200 with status 404.
  co_return Json{{"status", answer->head.status},
                 {"contentType", type ? Json(utf8_lossy(*type)) : Json(nullptr)},
                 {"text", utf8_lossy(answer->body)}};
}

using Parser = bhttp::request_parser<bhttp::file_body>;

// The answer to one request whose head is read; none when the page went away mid-body.
asio::awaitable<std::optional<Reply>> answer(EndpointCore& core, tcp::socket& socket, beast::flat_buffer& buffer,
                                             Parser& parser, StagedFile& staged, asio::steady_timer& deadline) {
  const auto& head = parser.get();
  const unsigned version = head.version();
  const std::string origin(head[bhttp::field::origin]);
  if (!upload_origin_allowed(origin)) {
    std::fprintf(stderr, "[upload] 拒绝来源: %s\n", origin.c_str());
    co_return failure_reply(bhttp::status::forbidden, version, "", "origin refused");
  }
  // A browser's preflight carries no token, so it has to be answered before the token check;
  // Max-Age lets the browser reuse the answer for 600 seconds.
  if (head.method() == bhttp::verb::options) {
    Reply r{bhttp::status::no_content, version};
    r.set(bhttp::field::access_control_allow_origin, origin);
    r.set(bhttp::field::access_control_allow_methods, "POST");
    r.set(bhttp::field::access_control_allow_headers, std::string("Content-Type, ") + UPLOAD_TOKEN_HEADER);
    r.set(bhttp::field::access_control_max_age, "600");
    r.keep_alive(false);
    r.prepare_payload();
    co_return r;
  }
  if (head.method() != bhttp::verb::post)
    co_return failure_reply(bhttp::status::method_not_allowed, version, origin, "POST only");
  if (!upload_token_matches(head[UPLOAD_TOKEN_HEADER], core.token))
    co_return failure_reply(bhttp::status::forbidden, version, origin, "token refused");
  auto ask = read_upload_ask(head.target());
  if (!ask) co_return failure_reply(bhttp::status::bad_request, version, origin, ask.error());
  // Refuses by the declared length without reading the body. A chunked request declares none, and
  // the parser's limit set next stops it while it is read.
  if (parser.content_length() && *parser.content_length() > UPLOAD_BODY_LIMIT)
    co_return failure_reply(bhttp::status::payload_too_large, version, origin, UPLOAD_TOO_LARGE_TEXT);

  parser.body_limit(UPLOAD_BODY_LIMIT);
  if (auto made = create_private(core.staging_dir, staged); !made)
    co_return failure_reply(bhttp::status::internal_server_error, version, origin, made.error());
  boost::system::error_code ec;
  // write_existing opens the file create_private made and fails if it is gone, instead of creating
  // another with other permissions.
  parser.get().body().open(staged.path.c_str(), beast::file_mode::write_existing, ec);
  if (ec) co_return failure_reply(bhttp::status::internal_server_error, version, origin, "写入暂存文件失败: " + ec.message());
  co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // The limit covers only the page's sending; left running, it could close the socket during the
  // wait for the instance, which has its own timeout.
  deadline.cancel();
  parser.get().body().close();
  if (ec == bhttp::error::body_limit)
    co_return failure_reply(bhttp::status::payload_too_large, version, origin, UPLOAD_TOO_LARGE_TEXT);
  if (ec) co_return std::nullopt;

  auto op = forward(*ask, staged.path);
  auto sent = co_await std::move(op);
  if (!sent) co_return failure_reply(bhttp::status::bad_gateway, version, origin, sent.error());
  co_return json_reply(bhttp::status::ok, version, origin, *sent);
}

asio::awaitable<void> serve_one(std::shared_ptr<EndpointCore> core, tcp::socket socket) {
  beast::flat_buffer buffer;
  Parser parser;
  parser.body_limit(boost::none);  // checked once the asker is known, so an oversized file gets its text
  // The page hands over the whole body within this time, or the connection and its staging file go.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(BODY_READ_LIMIT);
  // A cancelled timer arrives here with an error and leaves the socket alone; a real expiry closes
  // it, and the read waiting on it ends with an error.
  deadline.async_wait([&socket](boost::system::error_code e) {
    boost::system::error_code ignored;
    if (!e) socket.close(ignored);
  });
  boost::system::error_code ec;
  co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Declared in this frame, so it outlives answer() and each return below removes the file.
  StagedFile staged;
  auto op = answer(*core, socket, buffer, parser, staged, deadline);
  std::optional<Reply> reply = co_await std::move(op);
  deadline.cancel();
  if (!reply) co_return;
  co_await bhttp::async_write(socket, *reply, asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<EndpointCore> core) {
  for (;;) {
    tcp::socket socket(Runtime::global().executor());
    boost::system::error_code ec;
    co_await core->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !core->acceptor.is_open()) co_return;
    if (ec) {
      // A failed accept, for example with no free descriptors, can fail again at once; the pause
      // keeps the loop from spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    // The loop does not wait for the connection, so uploads can overlap; an exception in one is
    // caught here and does not end the others.
    asio::co_spawn(ex, serve_one(core, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "[upload] 连接异常: %s\n", x.what());
      } catch (...) {
      }
    });
  }
}

}  // namespace

Result<UploadEndpoint> upload_endpoint(const fs::path& staging_dir) {
  static std::mutex m;
  static std::optional<UploadEndpoint> running;
  std::lock_guard lock(m);
  // Later calls get the same address and token, and their staging_dir is not used. A failed start
  // leaves running empty, so the next call tries again.
  if (running) return *running;
  auto core = std::make_shared<EndpointCore>(Runtime::global().executor(), staging_dir, uuid_hex() + uuid_hex());
  boost::system::error_code ec;
  // Port 0 lets the system choose a free one, read back below from local_endpoint().
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  core->acceptor.open(where.protocol(), ec);
  if (!ec) core->acceptor.bind(where, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("上传通道启动失败: " + ec.message());
  const auto port = core->acceptor.local_endpoint().port();
  running = UploadEndpoint{"http://127.0.0.1:" + std::to_string(port), core->token};
  // The acceptor already listens here, so a page that connects before the loop's first accept
  // waits in the queue.
  asio::co_spawn(core->acceptor.get_executor(), accept_loop(core), asio::detached);
  return *running;
}

}  // namespace vornale
