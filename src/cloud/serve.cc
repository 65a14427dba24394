/*
 * Runs an HTTP server on an I/O pool until a signal stops it. The serving coroutine and the signal
 * wait are set up on pool.Main() before Run blocks the caller. The first signal starts a second
 * coroutine that awaits the optional hook, then the server's shutdown, and last stops the pool so
 * that Run can return.
 */
#include "cloud/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "base/log.h"
#include "cloud/runtime.h"

namespace zolmer::cloud {

namespace asio = boost::asio;

void ServeGraceful(net::IoPool& pool, net::Listener& listener,
                   const std::shared_ptr<http::Server>& server, GracefulOptions options) {
  asio::co_spawn(
      pool.Main(),
      [&listener, server]() -> net::Task<void> {
        auto served = co_await server->Serve(listener);
        if (!served) base::FatalLine("cloud: serve: " + served.error().message());
      },
      asio::detached);
  // The subscription outlives the first signal, so a second one during shutdown is absorbed.
  asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
  bool draining = false;
  // A named std::function lets the handler re-arm itself, since each async_wait delivers one
  // signal. The locals it captures by reference stay alive while pool.Run() blocks this frame.
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    signals.async_wait(on_signal);
    if (draining) return;
    draining = true;
    base::LogLine("cloud: draining\u2026");
    asio::co_spawn(
        pool.Main(),
        [&pool, server, &options]() -> net::Task<void> {
          if (options.before_shutdown) co_await options.before_shutdown();
          co_await server->Shutdown(options.grace);
          pool.Stop();
        },
        asio::detached);
  };
  signals.async_wait(on_signal);
  pool.Run();
}

}  // namespace zolmer::cloud
