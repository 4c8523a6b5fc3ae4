/*
 * Runs libcurl's multi interface as an event loop on asio. Curl reports through callbacks which
 * sockets and which timeout it cares about; these become asio waits, and each wait that fires is
 * passed back to curl, after which finished transfers are collected and told their result. The
 * maps of watches and live transfers have no lock, so the code touching them has to run on the
 * strand; the public calls post there first.
 */
#include "http/curl_driver.hpp"

#include "http/transfer.hpp"
#include "support/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vornale::http {

namespace asio = boost::asio;

// Asio's view of one curl socket. Pending waits hold a shared_ptr to it, so it can outlive its
// entry in watches_, and closed tells those handlers to do nothing.
struct Driver::Watch {
  explicit Watch(asio::any_io_executor ex, curl_socket_t s) : sd(ex), fd(s) { sd.assign(s); }
  ~Watch() { stop(); }
  // Runs twice for a forgotten socket, from forget and from the destructor; the flag makes the
  // second call a no-op.
  void stop() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sd.cancel(ec);
    sd.release();  // curl owns the socket; asio only watches it
  }
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int want = 0;
  bool reading = false, writing = false, closed = false;
};

// The outcome of the first call is kept, so a failed start is reported to later callers without
// another attempt.
Result<Driver*> Driver::get() {
  static std::once_flag once;
  static Result<Driver*> driver = fail("");
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      driver = fail(curl_easy_strerror(rc));
      return;
    }
    CURLM* multi = curl_multi_init();
    if (!multi) {
      driver = fail("curl_multi_init failed");
      return;
    }
    driver = new Driver(multi, Runtime::global().executor());  // lives as long as the process
  });
  return driver;
}

Driver::Driver(CURLM* multi, asio::any_io_executor strand) : multi_(multi), strand_(strand), timer_(strand) {
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) ca_file_ = ca;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

// Adding a handle makes curl set its timer, and that timeout starts the transfer. One abandoned
// before the post runs is skipped.
void Driver::add(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [this, t = std::move(t)] {
    if (t->in_multi || t->abandoned()) return;
    if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) {
      // Reported like a finished transfer, since no completion message will come for a handle curl
      // refused.
      t->on_done(CURLE_FAILED_INIT);
      return;
    }
    t->in_multi = true;
    // Curl holds a raw handle; this entry keeps its Transfer alive meanwhile.
    live_[t->easy()] = t;
  });
}

void Driver::remove(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [this, t = std::move(t)] {
    if (!t->in_multi) return;
    t->in_multi = false;
    curl_multi_remove_handle(multi_, t->easy());  // a transfer stopped mid-way closes its connection
    live_.erase(t->easy());
  });
}

void Driver::unpause(std::shared_ptr<Transfer> t) {
  // The mask is read when the task runs, so it reflects the state at that moment rather than at
  // the call.
  asio::post(strand_, [t = std::move(t)] {
    if (t->in_multi) curl_easy_pause(t->easy(), t->pause_mask());
  });
}

int Driver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Driver*>(self)->watch(fd, what);
  return 0;
}

int Driver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* d = static_cast<Driver*>(self);
  if (timeout_ms < 0) {
    d->timer_.cancel();
    return 0;
  }
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error. Even 0 ms
  // goes through the timer, because curl must not be re-entered from its own callback.
  d->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  d->timer_.async_wait([d](boost::system::error_code ec) {
    if (!ec) d->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int Driver::close_socket(void* self, curl_socket_t fd) {
  // Must come before the close: the system may give the same number to the next socket, which
  // would then find the stale watch.
  static_cast<Driver*>(self)->forget(fd);
  return ::close(fd);
}

void Driver::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->stop();
  watches_.erase(it);
}

void Driver::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    forget(fd);
    return;
  }
  auto& w = watches_[fd];
  if (!w) w = std::make_shared<Watch>(strand_, fd);
  w->want = what;
  arm(w);
}

// Asio waits are one-shot, so each handler arms again after curl has acted. The reading and
// writing flags hold it to one pending wait per direction.
void Driver::arm(const std::shared_ptr<Watch>& w) {
  if (w->closed) return;
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::bind_executor(strand_, [this, w](auto ec) {
      w->reading = false;
      if (ec || w->closed) return;
      action(w->fd, CURL_CSELECT_IN);
      // The action may have changed want or closed this watch through the callbacks; arm looks at
      // both afresh.
      arm(w);
    }));
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write, asio::bind_executor(strand_, [this, w](auto ec) {
      w->writing = false;
      if (ec || w->closed) return;
      action(w->fd, CURL_CSELECT_OUT);
      arm(w);
    }));
  }
}

void Driver::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
}

void Driver::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    // Copied out now because removing the handle invalidates msg.
    const CURLcode rc = msg->data.result;
    auto it = live_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == live_.end()) continue;
    // Takes over ownership before the entry goes, so the Transfer survives until on_done returns.
    std::shared_ptr<Transfer> t = std::move(it->second);
    live_.erase(it);
    t->in_multi = false;
    t->on_done(rc);
  }
}

}  // namespace vornale::http
