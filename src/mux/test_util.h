#pragma once

// Helpers for the tests of src/mux: an io_context with threads, sessions over loopback TCP, the
// test pattern the Go test peer shares, a peer that writes frames by hand, and a child process.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mux/frame.h"
#include "mux/session.h"
#include "net/stream.h"
#include "net/tcp.h"

// ASSERT for coroutines: records the failure and leaves the coroutine.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace zolmer::mux::testing {

// Runs body on a fresh io_context served by `threads` threads and returns when body has
// finished and every task it left behind has ended.
void RunIo(int threads, std::function<net::Task<void>(boost::asio::any_io_executor)> body);

// Spawns task on a new strand of executor, so that the test's own coroutines run on other
// strands than the sessions they use.
void Spawn(const boost::asio::any_io_executor& executor, net::Task<void> task);

// Runs the tasks at once, each on its own strand, and completes when all have.
net::Task<void> All(boost::asio::any_io_executor executor, std::vector<net::Task<void>> tasks);

// A client session and the server session on the other end of one loopback TCP connection.
struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};
net::Task<SessionPair> MakePair(boost::asio::any_io_executor executor, Config client = {},
                                Config server = {});

// One connected pair of TCP streams.
struct TcpPair {
  std::unique_ptr<net::Stream> a;  // dialled
  std::unique_ptr<net::Stream> b;  // accepted
};
net::Task<TcpPair> MakeTcpPair(boost::asio::any_io_executor executor);

// The test pattern: byte o of a stream with seed s is Table()[(o + s*7919) % kPatternLen].
inline constexpr std::size_t kPatternLen = 65521;
void FillPattern(std::span<char> buf, std::uint64_t seed, std::uint64_t offset);
bool CheckPattern(std::span<const char> buf, std::uint64_t seed, std::uint64_t offset);

// Writes n pattern bytes. Returns false on a write error.
net::Task<bool> WritePattern(net::Stream& s, std::uint64_t n, std::uint64_t seed);
// Reads to the end of the stream and checks that it carried exactly n pattern bytes; returns an
// empty text or what went wrong.
net::Task<std::string> ReadPattern(net::Stream& s, std::uint64_t n, std::uint64_t seed);
// Reads to the end of the stream; the error that ended it is kept in *end when given.
net::Task<std::string> ReadAll(net::Stream& s, base::Error* end = nullptr);
// Reads one line without its newline (bytes one at a time), or "" at the end.
net::Task<std::string> ReadLine(net::Stream& s);
// Sends back everything it reads from s, then half-closes it.
net::Task<void> Echo(net::Stream& s);

// Encodes one frame; `payload` follows the header whatever `length` says.
std::string Frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::string_view payload = {});
std::string DataFrame(std::uint32_t id, std::string_view payload, std::uint16_t flags = 0);

// A peer that speaks the frame layer by hand, to check how a session reacts to exact input.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<net::Stream> conn) : conn_(std::move(conn)) {}

  net::Task<bool> Send(std::string_view bytes);

  struct Received {
    FrameHeader header;
    std::string payload;
  };
  // The next frame; an error once the connection ended.
  net::Task<base::Result<Received>> Next();

  enum class Outcome { kAlive, kDropped };
  // Sends a ping and reads until it is answered (kAlive) or the connection ends (kDropped).
  // Other frames are skipped; go-away codes seen on the way are kept in goaways().
  net::Task<Outcome> Probe();

  const std::vector<std::uint32_t>& goaways() const { return goaways_; }
  net::Stream& conn() { return *conn_; }

 private:
  std::unique_ptr<net::Stream> conn_;
  std::vector<std::uint32_t> goaways_;
  std::uint32_t next_probe_ = 0xC0FFEE;
};

// A child process with its standard output on a pipe; killed and reaped on destruction.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv);
  ~Process();
  // One line of the child's output without the newline; "" at its end.
  std::string ReadLine();
  // Waits for the child to exit and returns its exit status (or 128 + signal).
  int Wait();

 private:
  Process(int pid, int out) : pid_(pid), out_(out) {}
  int pid_;
  int out_;
  bool reaped_ = false;
  std::string buffered_;
};

}  // namespace zolmer::mux::testing
