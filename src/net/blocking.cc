#include "net/blocking.h"

#include <algorithm>
#include <thread>

namespace zolmer::net {

boost::asio::thread_pool& BlockingPool() {
  // Blocking calls wait more than they compute: more threads than cores.
  static boost::asio::thread_pool pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zolmer::net
