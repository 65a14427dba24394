// The server's reading of requests from a client: request heads, bodies of declared length,
// chunked bodies with extensions and trailers, Expect: 100-continue and pipelined requests, with
// the bytes arriving in pieces of any size. The first byte picks the piece size and how the
// handler treats the body; the rest is what the client sends. No input may crash, hang or read
// out of bounds, and whatever the server writes back is a sequence of HTTP/1.x responses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/server.h"
#include "net/buffer_stream.h"

using namespace zolmer;

namespace {

// A stream that lends the fuzzer's buffer stream to the server, which owns what it serves.
class Lent : public net::Stream {
 public:
  explicit Lent(net::BufferStream& s) : s_(s) {}
  net::Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    return s_.ReadSome(buf);
  }
  net::Task<base::Result<void>> Write(std::span<const char> data) override {
    return s_.Write(data);
  }
  net::Task<base::Result<void>> CloseWrite() override { return s_.CloseWrite(); }
  void Close() override { s_.Close(); }
  std::string RemoteAddress() const override { return "192.0.2.1:1234"; }

 private:
  net::BufferStream& s_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x1f) == 0 ? SIZE_MAX : (data[0] & 0x1f);
  const int body_mode = (data[0] >> 5) % 3;  // read all, read some, leave unread
  net::BufferStream client(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);

  http::ServerOptions options;
  options.max_header_bytes = 8192;  // small, so that the limit is within reach of the fuzzer
  auto server = http::Server::New(
      [body_mode](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
        std::string got;
        if (body_mode == 0) {
          auto all = co_await http::ReadAll(*r.body, 1 << 16);
          got = all ? std::to_string(all->size()) : all.error().message();
        } else if (body_mode == 1) {
          char buf[7];
          auto n = co_await r.body->Read(buf);
          got = n ? std::to_string(*n) : n.error().message();
        }
        w.header().Set("X-Path", r.path);
        co_await w.Write(r.method + " " + r.target + " " + got);
      },
      options);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, server->ServeConn(std::make_unique<Lent>(client)),
                        boost::asio::detached);
  io.run();

  const std::string& out = client.written();
  Check(out.empty() || out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "));
  return 0;
}
