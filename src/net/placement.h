#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace zolmer::net {

// The connections a context takes before the next one does, for servers that pass many small
// requests to other threads (the relay's public side): 64 busy connections then run on four
// threads, and 1000 on every thread of a 16-core machine.
inline constexpr std::size_t kConnectionsPerContext = 16;

// Placement chooses the I/O context of each new connection so that a light load keeps few
// threads busy: a context takes new connections until it serves `per_context` of them, and only
// then does the next one; once every context serves that many, the one serving the fewest takes
// the next. Connections dealt out one per context in turn leave each thread a few of them, and
// each request then costs its thread a sleep and a wake-up, which on a virtual machine cost more
// than the request itself; packed, one wake-up of a thread serves several connections.
class Placement {
 public:
  Placement(std::vector<boost::asio::any_io_executor> contexts, std::size_t per_context);

  // The context for the next connection.
  boost::asio::any_io_executor Pick() const;
  // From now on contexts are filled from `where` on (then the ones after it, in turn) instead of
  // from the first, for connections that hand their work to a thread they do not choose (the
  // relay's public connections to an agent's session): those seated beside it cross no thread.
  // A stranger executor changes nothing.
  void FillFrom(const boost::asio::any_io_executor& where);
  // Counts a connection on `where` (a context Pick gave) until the returned claim is destroyed.
  // A claim may outlive the placement.
  std::shared_ptr<void> Seat(const boost::asio::any_io_executor& where);
  // The connections seated on context i now.
  std::size_t seated(std::size_t i) const;

 private:
  struct Counts;

  // The position of an executor among the contexts, or none.
  std::size_t IndexOf(const boost::asio::any_io_executor& ex) const;

  std::vector<boost::asio::any_io_executor> contexts_;
  std::size_t per_context_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace zolmer::net
