/*
 * Puts the connection gate in front of a listener. Accept asks the gate about each new connection:
 * a refused one goes to a detached coroutine that writes the refusal and closes it, while an
 * admitted one is returned inside a stream that forwards its I/O and holds the place in the gate.
 * That place goes back through ConnectionGate::Release when the stream is closed or destroyed.
 */
#include "mailedge/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/timeout.h"

namespace zolmer::mailedge {
namespace {

namespace asio = boost::asio;

// An admitted connection: its place in the gate is given back once, on Close or destruction.
class ReleaseStream : public net::Stream {
 public:
  ReleaseStream(std::unique_ptr<net::Stream> inner, ConnectionGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}
  // Covers streams dropped without Close, for example when a session ends on an exception.
  ~ReleaseStream() override { Release(); }

  net::Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    return inner_->ReadSome(buf);
  }
  net::Task<base::Result<void>> Write(std::span<const char> data) override {
    return inner_->Write(data);
  }
  net::Task<base::Result<void>> WriteV(std::span<const std::span<const char>> buffers) override {
    return inner_->WriteV(buffers);
  }
  net::Task<base::Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    inner_->Close();
    Release();
  }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  void Release() {
    // The exchange yields the old value, so of Close and the destructor, or two calls at the same
    // time, just the first reaches the gate. A second release would free a place that another
    // connection holds.
    if (!released_.exchange(true)) gate_.Release();
  }
  std::unique_ptr<net::Stream> inner_;
  ConnectionGate& gate_;
  std::atomic<bool> released_{false};
};

class GatedListener : public net::Listener {
 public:
  GatedListener(std::unique_ptr<net::Listener> inner, ConnectionGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}

  net::Task<base::Result<std::unique_ptr<net::Stream>>> Accept() override {
    for (;;) {
      auto conn = co_await inner_->Accept();
      // An error of the inner listener goes to the caller unchanged; the gate has not been asked
      // yet, so there is no place to give back.
      if (!conn) co_return conn;
      std::string refusal = gate_.Admit((*conn)->RemoteAddress(), IPRateLimiter::Clock::now());
      if (!refusal.empty()) {
        // The connection goes on unwrapped because a refusal holds no place: closing it must not
        // call the gate's Release.
        asio::co_spawn(co_await asio::this_coro::executor,
                       RejectConnection(std::move(*conn), std::move(refusal)), asio::detached);
        continue;
      }
      co_return std::make_unique<ReleaseStream>(std::move(*conn), gate_);
    }
  }
  std::string Address() const override { return inner_->Address(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  ConnectionGate& gate_;
};

}  // namespace

std::unique_ptr<net::Listener> GateListener(std::unique_ptr<net::Listener> inner,
                                            ConnectionGate& gate) {
  return std::make_unique<GatedListener>(std::move(inner), gate);
}

net::Task<void> RejectConnection(std::unique_ptr<net::Stream> conn, std::string line) {
  // Both parameters are taken by value, so the stream and the text live in the coroutine while the
  // write is in progress, though the accept loop has moved on.
  co_await net::WithTimeout(std::chrono::seconds(1), conn->Write(line));
  conn->Close();
}

}  // namespace zolmer::mailedge
