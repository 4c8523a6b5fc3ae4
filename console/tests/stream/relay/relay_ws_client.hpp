/*
 * Wraps one Beast WebSocket stream over a loopback TCP connection. Connecting, sending and closing
 * block until they finish; only reading has a time limit, made by running an asynchronous read on
 * the private io_context. Call connect first. Pings are noted only while a read is processing
 * frames, so a test that counts them has to keep reading.
 */
#pragma once
// A blocking WebSocket client with time limits, driven on its own io_context, for the relay tests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vornale::test {

namespace ws_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Message {
  bool text = false;
  std::string data;
};

class Client {
 public:
  // Empty when the handshake succeeded; else its error.
  std::string connect(std::uint16_t port, const std::string& target, std::optional<std::string> origin = {}) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec.message();
    if (origin) {
      // Has to be set before the handshake, because the decorator edits the upgrade request as it
      // is built.
      ws_.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings_.push_back(std::chrono::steady_clock::now());
    });
    // Zero turns off Beast's limit on message size, so large video packets are not rejected.
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1", target, ec);
    return ec ? ec.message() : std::string();
  }

  // The next message, or nothing (closed, failed, or nothing within the limit).
  std::optional<Message> read(std::chrono::milliseconds limit = 5000ms) {
    beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code ec;
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and without the restart run_for would
    // return at once on the next read.
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      // The handler refers to locals of this function, so it must have run before returning.
      // Cancelling makes it finish with an error, and the second run waits for that. The stream
      // cannot be read again afterwards.
      beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  // Waits `span` while reading (pings are counted meanwhile).
  void idle(std::chrono::milliseconds span) { (void)read(span); }

  bool send_text(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool send_binary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }
  void close() {
    boost::system::error_code ec;
    // Sends the close frame and waits for the peer's answer; an error is ignored.
    ws_.close(websocket::close_code::normal, ec);
  }
  // Gone without a close frame.
  void vanish() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  const std::vector<std::chrono::steady_clock::time_point>& pings() const { return pings_; }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::vector<std::chrono::steady_clock::time_point> pings_;
};

}  // namespace ws_client_detail

using ws_client_detail::Client;
using ws_client_detail::Message;

}  // namespace vornale::test
