#pragma once
// The one curl multi handle of the process and its glue to the async runtime: curl's socket and timer
// callbacks become waits on one strand of the io threads, and every curl call on the multi handle or its
// transfers happens on that strand.
#include "support/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vornale::http {

class Transfer;

class Driver {
 public:
  // The process-wide driver, created on first use; fails with the library's text when curl cannot start.
  static Result<Driver*> get();

  // Each posts to the strand; safe from any thread.
  void add(std::shared_ptr<Transfer> t);
  void remove(std::shared_ptr<Transfer> t);
  void unpause(std::shared_ptr<Transfer> t);

  // The CA bundle named by SSL_CERT_FILE when the driver started (libcurl does not read that variable).
  const std::optional<std::string>& ca_file() const { return ca_file_; }

  // For the easy handles' close-socket option: the driver stops watching a socket before curl closes it.
  static int close_socket(void* driver, curl_socket_t fd);

 private:
  struct Watch;
  Driver(CURLM* multi, boost::asio::any_io_executor strand);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& w);
  void action(curl_socket_t fd, int events);
  void collect_done();

  CURLM* multi_;  // owned for the life of the process
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> live_;  // transfers added to the multi handle
  std::optional<std::string> ca_file_;
};

}  // namespace vornale::http
