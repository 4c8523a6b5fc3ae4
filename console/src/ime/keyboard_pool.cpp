#include "ime/keyboard_pool.hpp"

#include "stream/adb/adb_locate.hpp"

#include <boost/asio/thread_pool.hpp>

namespace vornale {

boost::asio::any_io_executor keyboard_blocking_executor() {
  // Lives to the end of the process like the runtime's own pools.
  static auto* pool = new boost::asio::thread_pool(KEYBOARD_BLOCKING_THREADS);
  return pool->get_executor();
}

std::string ime_adb_path(AppHandle& app) {
  auto adb = locate_adb(app.resource_dir());
  return adb ? adb->string() : std::string("adb");
}

KeyboardTiming& keyboard_timing() {
  static KeyboardTiming timing;
  return timing;
}

}  // namespace vornale
