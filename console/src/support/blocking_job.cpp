#include "support/blocking_job.hpp"

#include <boost/asio/thread_pool.hpp>

namespace vornale {

boost::asio::any_io_executor command_pool() {
  static auto* pool = new boost::asio::thread_pool(COMMAND_POOL_THREADS);  // lives until the process ends
  return pool->get_executor();
}

}  // namespace vornale
