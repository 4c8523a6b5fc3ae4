#pragma once
// The console's one HTTP client: libcurl's multi interface driven from the async runtime. Every HTTP request
// the console makes (relays for the pages, box transfers, the member service, updates, the vendor's API) goes
// through here.
//
// How it runs: one curl multi handle for the whole process, whose socket and timer callbacks run on one strand
// of the runtime's io threads. No request holds a thread while it waits, so streams may stay open for hours.
//
// Using it:
//   Client::create(settings)   a client: settings that apply to each of its requests unless the request says
//                              otherwise (proxy, connect timeout, redirect limit, Accept: */*). Clients are cheap;
//                              all of them share the one multi handle and its connection pool.
//   shared_http_client()       the process-wide client of the relays and box transfers: direct (no proxy),
//                              10 s connect timeout, up to 10 redirects, no overall limit.
//   client.start(request)      checks the request (method, URL scheme, header names and values) and starts it;
//                              a refusal fails at once and nothing is sent. The returned Exchange is the request:
//     co_await x->head()          the final response's status and headers (after redirects)
//     co_await x->read()          the next piece of the body; empty when the body has ended. While the caller
//                                 does not read, the transfer pauses once RECEIVE_WINDOW bytes (or the request's
//                                 receive_window) wait (the peer is then held back by TCP), and resumes at the
//                                 next read.
//     co_await x->read_all()      the rest of the body in one piece, once the exchange has ended (no limit unless
//                                 the request sets body_limit: keep large downloads on read())
//     x->body_cut()               after read_all: the body went past the request's body_limit and was cut there
//     co_await x->write_body(c)   for Request::streamed_body: hand over the next piece of the request body; waits
//                                 while SEND_WINDOW bytes are still unsent. finish_body() ends the body.
//     x->cancel() / ~Exchange     stops the request and closes its connection; waiting calls fail with
//                                 CANCELLED_TEXT.
//     x->ended_short()            after a failed read: the peer closed the connection before the body's end
//                                 (the library's "partial file": short of its Content-Length, or a chunked
//                                 body without its last chunk).
//   Errors are the library's own texts ("Operation timed out after 1001 milliseconds with 0 bytes received");
//   callers put them into their own messages.
//
// What every request gets: only http and https, also on every redirect hop (Request::https_redirects_only
// narrows that to https); TCP keep-alive (30 s idle, 10 s between probes, 3 probes), so a peer that vanished
// ends a quiet stream with a read error instead of leaving it open forever; the CA bundle named by SSL_CERT_FILE
// when set (the system's otherwise); certificate checks always on; no "Expect: 100-continue"; no content type
// the caller did not ask for; "Accept: */*" unless the caller sets Accept.
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::http {

inline constexpr const char* CANCELLED_TEXT = "request cancelled";
inline constexpr std::size_t RECEIVE_WINDOW = 256 * 1024;
inline constexpr std::size_t SEND_WINDOW = 256 * 1024;
// The body_limit for answers that are texts or small JSON documents (a peer's refusal, a box's or instance's
// JSON reply): nothing a box or an instance means to say is longer.
inline constexpr std::size_t REPLY_BODY_LIMIT = 64 * 1024;

enum class Proxy {
  DIRECT,  // no proxy at all, whatever the environment says
  SYSTEM,  // the system's proxy settings (the http_proxy, https_proxy, all_proxy and no_proxy variables)
};

struct Header {
  std::string name;
  std::string value;  // an empty value is sent as an empty header
};

struct FormPart {
  std::string name;
  std::string data;                         // the text value, or the file's bytes
  std::optional<std::string> filename;      // makes it a file part
  std::optional<std::string> content_type;  // the part's media type, sent as given
  // Large files: the bytes are read from this file while the request is sent (data is then ignored), so the
  // file is never held in memory.
  std::optional<std::filesystem::path> file;
};

struct Request {
  std::string method = "GET";  // any valid token, sent as given
  std::string url;             // http:// or https://
  std::vector<Header> headers;  // in order, after the ones the body sets
  // The body: at most one of these. A body's media type is whatever the caller puts in `headers`.
  std::optional<std::string> body;
  std::vector<FormPart> form;  // multipart/form-data when not empty (the library writes boundary and part heads)
  bool streamed_body = false;  // the body comes through Exchange::write_body
  std::optional<std::uint64_t> streamed_size;  // its length when known; chunked otherwise
  // Limits; unset means the client's setting.
  std::optional<std::chrono::milliseconds> timeout;          // the whole exchange, connect to last body byte
  std::optional<std::chrono::milliseconds> connect_timeout;  // connection and TLS handshake
  std::optional<Proxy> proxy;
  std::optional<long> max_redirects;  // 0: redirects are not followed
  bool https_redirects_only = false;  // for requests that carry secrets: never follow a hop to plain http
  bool fresh_connection = false;      // neither take a pooled connection nor leave this one in the pool
  // Long transfers: the library's receive buffer (larger pieces, fewer wake-ups); unset: the library's 16 KiB.
  std::optional<long> buffer_size;
  // Large uploads: the library's send buffer (up to 2 MiB; bigger pieces, fewer wake-ups per byte sent); unset:
  // the library's 64 KiB.
  std::optional<long> upload_buffer_size;
  // Bytes the transfer may hold for a reader that is busy before it pauses; unset: RECEIVE_WINDOW. A download
  // that writes each piece to disk wants room for the next pieces meanwhile, or the connection stops and
  // starts once per piece.
  std::optional<std::size_t> receive_window;
  // For a body read with read_all: gathered from its first byte in room for its Content-Length (no window
  // holds the peer back), or in body_storage when that has more room. A caller reading many similar bodies
  // passes the last one back, so each lands in memory already in use.
  bool whole_body = false;
  std::string body_storage;
  // The most of the body that read_all (and so fetch) answers: once more arrives the exchange stops, closing
  // its connection, and read_all answers the first body_limit bytes with body_cut() set, so a peer cannot make
  // a reader take in an endless body. read() is not limited.
  std::optional<std::size_t> body_limit;
  // Ends the exchange with the library's "too slow" error when not one byte moves for this long.
  std::optional<std::chrono::seconds> idle_timeout;
  // Asked about once a second and on every piece moved, from the client's own thread (keep it short and
  // thread-safe); true aborts the exchange, so a stop reaches even a peer that has gone quiet.
  std::function<bool()> should_stop;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in order, values trimmed
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length header's value: digits only and within 64 bits, else none.
  std::optional<std::uint64_t> content_length() const;
};

struct Response {
  ResponseHead head;
  std::string body;
  bool body_cut = false;  // the body went past the request's body_limit: `body` is its first body_limit bytes
};

struct ClientSettings {
  Proxy proxy = Proxy::DIRECT;
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);  // unset: library default
  std::optional<std::chrono::milliseconds> timeout;  // overall, per request; unset: none
  long max_redirects = 10;
  bool default_accept = true;  // add "Accept: */*" when the request sets no Accept
};

class Transfer;

// One request in flight. Its calls are made by one task at a time.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  boost::asio::awaitable<Result<ResponseHead>> head();
  boost::asio::awaitable<Result<std::string>> read();
  boost::asio::awaitable<Result<std::string>> read_all();
  boost::asio::awaitable<Result<void>> write_body(std::string chunk);
  void finish_body();
  void cancel();
  bool ended_short() const;
  bool body_cut() const;

 private:
  std::shared_ptr<Transfer> t_;
};

class Client {
 public:
  explicit Client(ClientSettings s) : settings_(std::move(s)) {}
  // Fails with the library's text when it cannot be set up.
  static Result<std::shared_ptr<Client>> create(ClientSettings settings = {});

  Result<std::unique_ptr<Exchange>> start(Request request);
  // The whole exchange at once: head and body (any status), or the error text.
  boost::asio::awaitable<Result<Response>> fetch(Request request);

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
};

inline constexpr const char* SHARED_CLIENT_FALLBACK_TEXT = "[proxy] 共享 HTTP 客户端构建失败，退回默认客户端: ";

// The process-wide client, built on first use (racing first users get the same one).
Client& shared_http_client();

}  // namespace vornale::http
