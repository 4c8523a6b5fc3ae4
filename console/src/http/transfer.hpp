#pragma once
// One request's curl handle and the state between curl's callbacks (on the driver's strand) and the task that
// reads the response (on its own executor). The state is guarded by a mutex; curl calls stay on the strand.
#include "http/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <curl/curl.h>

#include <mutex>
#include <optional>

namespace vornale::http {

class Driver;

// What a waiting task is handed: the head, a piece of the body, the end, or an error.
struct Outcome {
  bool ok = true;
  ResponseHead head;
  std::string data;
  std::string error;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Outcome)>;
  // ALL: the rest of the body in one piece, once the transfer has ended; no window applies meanwhile.
  enum class Want { HEAD, BODY, ALL, SEND };

  Transfer(Driver& driver, bool keep_whole_body);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the curl handle up for the request; fails with the library's text.
  Result<void> configure(Request request, const ClientSettings& settings);

  // Task side, from any thread. One wait at a time.
  void wait(Want want, boost::asio::any_io_executor ex, Handler handler);
  void give_body(std::string chunk);  // after a SEND wait
  void finish_body();
  void cancel();
  bool abandoned();

  // Driver side, on the strand.
  CURL* easy() const { return easy_; }
  long pause_mask();
  void on_done(CURLcode rc);
  bool in_multi = false;
  bool ended_short();
  bool body_cut();

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* self);
  static int on_sockopt(void* self, curl_socket_t fd, curlsocktype purpose);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // With the mutex held: completes the parked wait when it can; the completion runs after unlocking.
  void settle(std::unique_lock<std::mutex> lock);
  std::optional<Outcome> ready_outcome();

  Driver& driver_;
  CURL* easy_ = nullptr;             // owned
  curl_slist* header_list_ = nullptr;  // owned
  curl_mime* mime_ = nullptr;          // owned
  std::string request_body_;           // what CURLOPT_POSTFIELDS points at
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool follows_redirects_ = true;
  const bool keep_whole_body_;
  std::function<bool()> should_stop_;
  std::size_t receive_window_ = RECEIVE_WINDOW;
  bool reserve_window_ = false;  // the request chose its window: buffers are allocated at that size
  std::optional<std::size_t> body_limit_;  // the most of the body a whole-body read keeps

  std::mutex mutex_;
  // Response side.
  ResponseHead head_;              // of the header block being read
  bool block_is_redirect_ = false;  // the current block is a redirect that curl will follow
  bool head_ready_ = false, head_taken_ = false;
  std::string received_;
  std::optional<std::size_t> body_length_;  // the final response's Content-Length
  bool whole_wanted_ = false;  // a reader waits for the whole body: gather it without pausing
  bool recv_paused_ = false;
  bool done_ = false;
  bool cut_short_ = false;  // ended with CURLE_PARTIAL_FILE
  bool body_cut_ = false;   // the body went past body_limit_: the transfer was stopped there on purpose
  bool abandoned_ = false;  // cancelled by its task
  bool unpause_recv_ = false;  // a read made room: the strand must resume receiving
  std::optional<std::string> error_;
  // Request body side.
  std::string to_send_;
  std::size_t sent_ = 0;  // bytes of to_send_ already handed to curl
  bool send_finished_ = false, send_paused_ = false;
  // The parked wait.
  std::optional<Want> want_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor handler_ex_;
};

}  // namespace vornale::http
