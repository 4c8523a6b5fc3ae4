#pragma once
// Pieces every kind of relay viewer connection uses: the set of tasks it starts (aborted together when it
// ends) and closing its socket without a close frame.
#include "stream/relay/relay_output.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <memory>
#include <vector>

namespace vornale {

inline void close_relay_socket(RelaySocket& ws) {
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(ws).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  boost::beast::get_lowest_layer(ws).close(ignored);
}

// The tasks a connection starts, all on its strand; aborted together when the connection ends.
class ConnectionTasks {
 public:
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
    auto entry = std::make_shared<Entry>();
    boost::asio::co_spawn(ex, std::move(task),
                          boost::asio::bind_cancellation_slot(entry->signal.slot(),
                                                              [entry](std::exception_ptr) { entry->done = true; }));
    entries_.push_back(std::move(entry));
  }
  void abort_all() {
    for (auto& e : entries_) {
      if (!e->done) e->signal.emit(boost::asio::cancellation_type::terminal);
    }
  }

 private:
  struct Entry {
    boost::asio::cancellation_signal signal;
    bool done = false;  // only on the connection's strand
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace vornale
