#include "http/transfer.hpp"

#include "http/curl_driver.hpp"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace vornale::http {

namespace {

// TCP keep-alive: a peer that vanished (power cut, cable pulled) is noticed after about a minute even on a
// stream that is quiet on purpose.
constexpr long KEEPALIVE_IDLE_S = 30;
constexpr long KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
// A body read whole gets room for its Content-Length at once, up to this much: the peer's word is not
// trusted with more.
constexpr std::size_t WHOLE_BODY_RESERVE_MAX = 16 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Transfer::Transfer(Driver& driver, bool keep_whole_body) : driver_(driver), keep_whole_body_(keep_whole_body) {}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (mime_) curl_mime_free(mime_);
  if (header_list_) curl_slist_free_all(header_list_);
}

Result<void> Transfer::configure(Request r, const ClientSettings& s) {
  easy_ = curl_easy_init();
  if (!easy_) return fail("curl_easy_init failed");
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  const long redirects = r.max_redirects.value_or(s.max_redirects);
  follows_redirects_ = redirects != 0;
  if (follows_redirects_) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, redirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, r.https_redirects_only ? "https" : "http,https");
  }
  if (auto ct = r.connect_timeout ? r.connect_timeout : s.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ct->count()));
  }
  if (auto t = r.timeout ? r.timeout : s.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(t->count()));
  // An empty proxy turns proxies off even when the environment names one.
  if (r.proxy.value_or(s.proxy) == Proxy::DIRECT) set(CURLOPT_PROXY, "");
  if (driver_.ca_file()) set(CURLOPT_CAINFO, driver_.ca_file()->c_str());
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
  set(CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
  set(CURLOPT_SOCKOPTFUNCTION, &Transfer::on_sockopt);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Driver::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, &driver_);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (r.buffer_size) set(CURLOPT_BUFFERSIZE, *r.buffer_size);
  if (r.upload_buffer_size) set(CURLOPT_UPLOAD_BUFFERSIZE, *r.upload_buffer_size);
  if (r.receive_window && !keep_whole_body_) {
    receive_window_ = std::max<std::size_t>(*r.receive_window, 1);
    reserve_window_ = true;
  }
  body_limit_ = r.body_limit;
  if (r.whole_body) {
    whole_wanted_ = true;
    received_ = std::move(r.body_storage);
    received_.clear();
  }
  if (r.idle_timeout) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.idle_timeout->count()));
  }
  if (r.should_stop) {
    // The library asks its progress function only when something happens on the connection or a timer of
    // its own runs out. A speed check (with a limit no exchange reaches) keeps a one-second timer going, so
    // the question is asked on a quiet connection too.
    if (!r.idle_timeout) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, 100L * 365 * 24 * 3600);
    }
    should_stop_ = std::move(r.should_stop);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (r.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, this);

  bool has_accept = false, has_type = false;
  const auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) rc = CURLE_OUT_OF_MEMORY;
    else header_list_ = next;
  };
  for (const auto& h : r.headers) {
    has_accept = has_accept || iequals(h.name, "accept");
    has_type = has_type || iequals(h.name, "content-type");
    // "Name:" would remove the header; "Name;" is libcurl's way to send it empty.
    add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_accept && s.default_accept) add_line("Accept: */*");
  add_line("Expect:");  // a box may stall on 100-continue
  const bool is_post = r.method == "POST";
  if (!r.form.empty()) {
    mime_ = curl_mime_init(easy_);
    for (const auto& part : r.form) {
      curl_mimepart* p = curl_mime_addpart(mime_);
      if (!p) return fail("curl_mime_addpart failed");
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK) return fail("curl_mime_filedata failed");
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    set(CURLOPT_MIMEPOST, mime_);
    if (!is_post) set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.body || r.streamed_body || is_post) {
    // libcurl would label the body application/x-www-form-urlencoded; only the caller names a type.
    if (!has_type) add_line("Content-Type:");
    set(CURLOPT_POST, 1L);
    if (r.streamed_body) {
      set(CURLOPT_READFUNCTION, &Transfer::on_read);
      set(CURLOPT_READDATA, this);
      set(CURLOPT_POSTFIELDSIZE_LARGE,
          r.streamed_size ? static_cast<curl_off_t>(*r.streamed_size) : static_cast<curl_off_t>(-1));
    } else {
      request_body_ = r.body ? std::move(*r.body) : std::string();
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
      set(CURLOPT_POSTFIELDS, request_body_.data());
    }
    if (!is_post) set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET" && r.method != "HEAD") {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // A HEAD answer has no body, whatever its Content-Length says; waiting for one would hang.
  if (r.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  set(CURLOPT_HTTPHEADER, header_list_);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  if (!r.streamed_body) send_finished_ = true;
  return {};
}

int Transfer::on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int probes = KEEPALIVE_PROBES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  return t->should_stop_() ? 1 : 0;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line(data, size * n);
  std::unique_lock lock(t->mutex_);
  if (t->head_ready_) return line.size();  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    t->head_ = ResponseHead{};
    t->block_is_redirect_ = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->head_.status = status;
    }
    return line.size();
  }
  if (trim_ows(line).empty()) {
    const int status = t->head_.status;
    if (status >= 100 && status < 200) return line.size();  // an interim answer; the real one follows
    if (t->follows_redirects_ && is_followed_redirect(status) && t->head_.header("location")) {
      t->block_is_redirect_ = true;
      return line.size();
    }
    t->head_ready_ = true;
    t->body_length_ = t->head_.content_length();
    t->settle(std::move(lock));
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head_.headers.push_back(
        Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return line.size();
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t total = size * n;
  std::unique_lock lock(t->mutex_);
  if (!t->head_ready_) {
    if (t->block_is_redirect_) return total;  // the body of a redirect being followed
    t->head_ready_ = true;
  }
  const bool whole = t->keep_whole_body_ || t->whole_wanted_;
  if (!whole && t->received_.size() >= t->receive_window_) {
    t->recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again after the resume
  }
  if (whole && t->body_limit_) {
    const std::size_t room = *t->body_limit_ - std::min(*t->body_limit_, t->received_.size());
    if (total > room) {
      // Keep what fits and stop: a count short of what was handed over ends the transfer, and on_done takes
      // the cut for the body's end rather than a failure.
      t->received_.append(data, room);
      t->body_cut_ = true;
      return 0;
    }
  }
  // A body gathered whole: room for all of it at once rather than doubling (each step a copy and fresh
  // pages). Past the room of a reused buffer it at least doubles, so similar bodies soon fit.
  if (whole && t->body_length_) {
    const std::size_t kept = t->body_limit_.value_or(std::numeric_limits<std::size_t>::max());
    const std::size_t expected = std::min({*t->body_length_, WHOLE_BODY_RESERVE_MAX, kept});
    const std::size_t need = std::max(t->received_.size() + total, expected);
    if (t->received_.capacity() < need) t->received_.reserve(std::max(need, 2 * t->received_.capacity()));
  }
  // A reader took the last pieces with their buffer: room for a window's worth at once, not grown by doubling
  // (each step a copy and fresh pages). Only for requests that chose a window: they move bulk data, while
  // streams of small events keep small buffers.
  if (t->reserve_window_ && t->received_.capacity() < total) t->received_.reserve(std::max(total, t->receive_window_));
  t->received_.append(data, total);
  t->settle(std::move(lock));
  return total;
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::unique_lock lock(t->mutex_);
  const std::size_t pending = t->to_send_.size() - t->sent_;
  if (pending > 0) {
    const std::size_t k = std::min(pending, size * n);
    std::memcpy(data, t->to_send_.data() + t->sent_, k);
    t->sent_ += k;
    if (t->sent_ == t->to_send_.size()) {
      t->to_send_.clear();
      t->sent_ = 0;
    }
    t->settle(std::move(lock));
    return k;
  }
  if (t->send_finished_) return 0;
  t->send_paused_ = true;
  return CURL_READFUNC_PAUSE;
}

long Transfer::pause_mask() {
  std::lock_guard lock(mutex_);
  return (recv_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0);
}

void Transfer::on_done(CURLcode rc) {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  cut_short_ = rc == CURLE_PARTIAL_FILE;
  if (rc != CURLE_OK && !(body_cut_ && rc == CURLE_WRITE_ERROR)) {
    error_ = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(rc));
  } else if (!head_ready_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (head_.status == 0) head_.status = static_cast<int>(status);
    head_ready_ = true;
  }
  settle(std::move(lock));
}

void Transfer::wait(Want want, boost::asio::any_io_executor ex, Handler handler) {
  std::unique_lock lock(mutex_);
  want_ = want;
  handler_.emplace(std::move(handler));
  handler_ex_ = std::move(ex);
  bool resume = false, stop = false;
  if (want == Want::ALL) {
    whole_wanted_ = true;
    if (body_limit_ && received_.size() > *body_limit_ && !error_) {
      // More than the limit already waits (received before the reader asked for the whole body): cut it
      // there and stop the transfer.
      received_.resize(*body_limit_);
      body_cut_ = true;
      stop = !done_;
      done_ = true;
    } else {
      resume = std::exchange(recv_paused_, false);
    }
  }
  settle(std::move(lock));
  if (stop) driver_.remove(shared_from_this());
  if (resume) driver_.unpause(shared_from_this());
}

void Transfer::give_body(std::string chunk) {
  std::unique_lock lock(mutex_);
  if (done_) return;
  if (sent_ > 0) {
    to_send_.erase(0, sent_);
    sent_ = 0;
  }
  to_send_ += chunk;
  const bool resume = std::exchange(send_paused_, false);
  lock.unlock();
  if (resume) driver_.unpause(shared_from_this());
}

void Transfer::finish_body() {
  std::unique_lock lock(mutex_);
  send_finished_ = true;
  const bool resume = std::exchange(send_paused_, false);
  lock.unlock();
  if (resume) driver_.unpause(shared_from_this());
}

void Transfer::cancel() {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  abandoned_ = true;
  error_ = CANCELLED_TEXT;
  settle(std::move(lock));
  driver_.remove(shared_from_this());
}

bool Transfer::ended_short() {
  std::lock_guard lock(mutex_);
  return cut_short_;
}

bool Transfer::body_cut() {
  std::lock_guard lock(mutex_);
  return body_cut_;
}

bool Transfer::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::optional<Outcome> Transfer::ready_outcome() {
  const auto failed = [&] { return Outcome{false, {}, {}, error_.value_or("the transfer ended")}; };
  switch (*want_) {
    case Want::HEAD:
      if (head_ready_) {
        head_taken_ = true;
        return Outcome{true, head_, {}, {}};
      }
      if (done_) return failed();
      return std::nullopt;
    case Want::BODY:
      if (!received_.empty()) {
        Outcome o{true, {}, std::move(received_), {}};
        received_.clear();
        if (recv_paused_) {
          recv_paused_ = false;
          unpause_recv_ = true;
        }
        return o;
      }
      if (done_) return error_ ? failed() : Outcome{};
      return std::nullopt;
    case Want::ALL:
      if (!done_) return std::nullopt;
      if (error_) return failed();
      return Outcome{true, {}, std::move(received_), {}};
    case Want::SEND:
      // A peer that answered before taking the whole body: the rest has nowhere to go.
      if (done_) return error_ ? failed() : Outcome{};
      if (to_send_.size() - sent_ < SEND_WINDOW) return Outcome{};
      return std::nullopt;
  }
  return std::nullopt;
}

void Transfer::settle(std::unique_lock<std::mutex> lock) {
  if (!handler_) return;
  std::optional<Outcome> o = ready_outcome();
  if (!o) return;
  Handler h(std::move(*handler_));
  handler_.reset();
  want_.reset();
  boost::asio::any_io_executor ex = std::move(handler_ex_);
  const bool resume = std::exchange(unpause_recv_, false);
  lock.unlock();
  if (resume) driver_.unpause(shared_from_this());
  boost::asio::post(ex, [h = std::move(h), o = std::move(*o)]() mutable { std::move(h)(std::move(o)); });
}

}  // namespace vornale::http
