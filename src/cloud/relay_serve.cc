/*
 * Runs a relay's HTTP server on the pool until the first termination signal, then drains, shuts
 * down and stops the pool. Serving, the signal wait and the drain are all started on the pool's
 * main executor, and the calling thread stays in Run until the drain stops the pool.
 */
#include "cloud/relay_serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "base/log.h"
#include "net/tcp.h"
#include "relay/relay.h"

namespace zolmer::cloud {

namespace asio = boost::asio;

// The handlers capture locals and parameters by reference, which holds because this function does
// not return before Run does.
void ServeRelayGraceful(net::IoPool& pool, std::shared_ptr<http::Server> server,
                        const std::string& addr, relay::Relay& relay, DrainOptions options) {
  // Subscribed before the listener opens, so that no signal after that point kills the process;
  // a second signal is absorbed by the subscription.
  asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
  auto listener = net::ListenTCP(pool.Main(), addr);
  if (!listener) base::FatalLine("relay-cloud: serve: " + listener.error().message());
  asio::co_spawn(
      pool.Main(),
      [&]() -> net::Task<void> {
        auto served = co_await server->Serve(**listener);
        if (!served) base::FatalLine("relay-cloud: serve: " + served.error().message());
      },
      asio::detached);
  // Waits for one signal only, so a second cannot start another drain.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    relay.BeginDrain();
    base::LogLine("relay-cloud: draining; readiness disabled and new registrations redirected");
    asio::co_spawn(
        pool.Main(),
        [&]() -> net::Task<void> {
          asio::steady_timer wait(pool.Main(), options.drain);
          co_await wait.async_wait(asio::use_awaitable);
          // With the defaults, 15 seconds of drain and up to 15 of shutdown pass before the pool
          // stops. Stopping it earlier would cut off requests still in progress.
          co_await server->Shutdown(options.shutdown);
          pool.Stop();
        },
        asio::detached);
  });
  pool.Run();
}

}  // namespace zolmer::cloud
