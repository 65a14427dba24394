// Feeds arbitrary bytes to a session as if the peer had sent them, while the application side
// accepts, reads, writes, half-closes and resets streams, opens its own, and pings. The first
// input byte picks the role and what the application does, the second how the remaining bytes
// are split into reads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "mux/session.h"

namespace zolmer::mux {
namespace {

namespace asio = boost::asio;

// The peer: hands out the input a few bytes at a time, yielding before every read so that the
// application's coroutines run in between; swallows what the session writes.
class FuzzStream : public net::Stream {
 public:
  FuzzStream(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(chunk) {}

  net::Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed_) co_return base::Fail(net::kClosed);
    if (offset_ >= input_.size()) co_return base::Fail(base::kEOF);
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - offset_});
    std::memcpy(buf.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  net::Task<base::Result<void>> Write(std::span<const char>) override {
    if (closed_) co_return base::Fail(net::kClosed);
    co_return base::Result<void>();
  }
  net::Task<base::Result<void>> CloseWrite() override { co_return base::Result<void>(); }
  void Close() override { closed_ = true; }
  std::string RemoteAddress() const override { return "fuzz"; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

net::Task<void> UseStream(std::unique_ptr<Stream> s, std::uint8_t mode) {
  char buf[97];
  for (int i = 0;; ++i) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (mode & 1) {
      if (!co_await s->Write(std::span<const char>(buf, *n))) break;
    }
    if ((mode & 2) && i == 1) (void)co_await s->CloseWrite();
    if ((mode & 4) && i == 2) s->Reset();
    if ((mode & 8) && i == 3) s->Close();
  }
}

net::Task<void> Drive(std::shared_ptr<Session> session, std::uint8_t mode) {
  auto ex = co_await asio::this_coro::executor;
  if (mode & 16) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Session> session) -> net::Task<void> {
          auto s = co_await session->Open();
          if (!s) co_return;
          static const std::string data(300 * 1024, 'o');  // more than one window
          (void)co_await (*s)->Write(data);
          (void)co_await (*s)->CloseWrite();
        }(session),
        asio::detached);
  }
  if (mode & 32) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Session> s) -> net::Task<void> { (void)co_await s->Ping(); }(session),
        asio::detached);
  }
  if (mode & 64) session->GoAway();
  for (std::uint8_t i = 0;; ++i) {
    auto s = co_await session->Accept();
    if (!s) break;
    asio::co_spawn(ex, UseStream(std::move(*s), static_cast<std::uint8_t>(mode + i)),
                   asio::detached);
  }
}

}  // namespace
}  // namespace zolmer::mux

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zolmer;
  if (size < 2) return 0;
  std::uint8_t mode = data[0];
  std::size_t chunk = 1 + data[1] % 64;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  boost::asio::io_context io;
  mux::Config config;
  config.enable_keepalive = false;
  config.accept_backlog = 8;
  auto conn = std::make_unique<mux::FuzzStream>(std::move(input), chunk);
  auto session = (mode & 128) ? mux::Session::Client(io.get_executor(), std::move(conn), config)
                              : mux::Session::Server(io.get_executor(), std::move(conn), config);
  if (!session) return 0;
  boost::asio::co_spawn(io, mux::Drive(*session, mode), boost::asio::detached);
  io.run();
  return 0;
}
