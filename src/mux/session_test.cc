#include "mux/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "mux/test_util.h"
#include "net/io_pool.h"
#include "net/memory_pipe.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::mux {
namespace {

namespace asio = boost::asio;
using testing::All;
using testing::CheckPattern;
using testing::DataFrame;
using testing::FillPattern;
using testing::Frame;
using testing::MakePair;
using testing::MakeTcpPair;
using testing::RawPeer;
using testing::ReadAll;
using testing::ReadPattern;
using testing::RunIo;
using testing::Spawn;
using testing::WritePattern;

std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

// Serves every stream the session accepts by sending back what it reads, then half-closing.
net::Task<void> EchoStream(std::unique_ptr<Stream> s) { co_await testing::Echo(*s); }

net::Task<void> EchoServer(std::shared_ptr<Session> session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    Spawn(ex, EchoStream(std::move(*s)));
  }
}

// Opens `streams` streams of the client to an echo server, writes `bytes` of a pattern on each
// (then half-closes it) while reading the echo back, all at once, and checks every byte. The
// streams are used from `ex`, which may be another thread than the session's.
net::Task<void> EchoPatterns(std::shared_ptr<Session> client, asio::any_io_executor ex, int streams,
                             std::uint64_t bytes) {
  std::vector<net::Task<void>> tasks;
  for (int i = 0; i < streams; ++i) {
    tasks.push_back([](std::shared_ptr<Session> c, asio::any_io_executor ex, std::uint64_t bytes,
                       std::uint64_t seed) -> net::Task<void> {
      auto s = co_await c->Open();
      CO_ASSERT(s.has_value());
      Stream& stream = **s;
      std::vector<net::Task<void>> sides;
      sides.push_back([](Stream& s, std::uint64_t bytes, std::uint64_t seed) -> net::Task<void> {
        EXPECT_TRUE(co_await WritePattern(s, bytes, seed));
        EXPECT_TRUE((co_await s.CloseWrite()).has_value());
      }(stream, bytes, seed));
      sides.push_back([](Stream& s, std::uint64_t bytes, std::uint64_t seed) -> net::Task<void> {
        EXPECT_EQ(co_await ReadPattern(s, bytes, seed), "") << "stream seed " << seed;
      }(stream, bytes, seed));
      co_await All(ex, std::move(sides));
    }(client, ex, bytes, static_cast<std::uint64_t>(i)));
  }
  co_await All(ex, std::move(tasks));
}

net::Task<void> Shutdown(testing::SessionPair& p) {
  p.client->Close();
  p.server->Close();
  co_await p.client->Wait();
  co_await p.server->Wait();
}

class SessionTest : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Threads, SessionTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST_P(SessionTest, ManyStreamsEchoEveryByte) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    Spawn(ex, EchoServer(p.server));
    co_await EchoPatterns(p.client, ex, 24, 1 << 20);
    // Both sides closed every stream in both directions: nothing is left behind.
    EXPECT_EQ(p.client->NumStreams(), 0u);
    co_await Shutdown(p);
    EXPECT_EQ(p.server->NumStreams(), 0u);
  });
}

TEST_P(SessionTest, CancelledReadsLoseNothing) {
  // Reads with short time limits race with arriving data: each byte is delivered exactly once.
  // The data comes in bursts; between bursts the reader first waits in vain (a time-out that
  // must happen), then asks for the next burst.
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    static constexpr std::uint64_t kBurst = 50 * 1000;
    static constexpr int kBursts = 40;
    std::vector<net::Task<void>> tasks;
    tasks.push_back([](std::shared_ptr<Session> server) -> net::Task<void> {
      auto s = co_await server->Accept();
      CO_ASSERT(s.has_value());
      std::vector<char> buf(1000);
      std::uint64_t off = 0;
      for (int b = 0; b < kBursts; ++b) {
        char token;
        CO_ASSERT(co_await net::ReadFull(**s, std::span(&token, 1)));
        for (std::uint64_t end = off + kBurst; off < end; off += buf.size()) {
          testing::FillPattern(buf, 7, off);
          CO_ASSERT(co_await (*s)->Write(buf));
        }
      }
      CO_ASSERT(co_await (*s)->CloseWrite());
    }(p.server));
    tasks.push_back([](std::shared_ptr<Session> client) -> net::Task<void> {
      auto s = co_await client->Open();
      CO_ASSERT(s.has_value());
      std::minstd_rand rng(1);
      std::vector<char> buf(3000);
      std::uint64_t off = 0;
      for (int b = 0; b < kBursts; ++b) {
        auto idle = co_await net::WithTimeout(1ms, (*s)->ReadSome(buf));
        CO_ASSERT(!idle && idle.error().Is(net::kTimeout));
        CO_ASSERT(co_await (*s)->Write(Bytes("+")));
        while (off < (b + 1) * kBurst) {
          auto n = co_await net::WithTimeout(std::chrono::microseconds(rng() % 200),
                                             (*s)->ReadSome(buf));
          if (!n && n.error().Is(net::kTimeout)) continue;
          CO_ASSERT(n.has_value());
          CO_ASSERT(CheckPattern(std::span(buf.data(), *n), 7, off));
          off += *n;
        }
      }
      EXPECT_EQ(off, kBursts * kBurst);
      base::Error end = base::kUnexpectedEOF;
      EXPECT_EQ(co_await ReadAll(**s, &end), "");
      EXPECT_TRUE(end.Is(base::kEOF));
    }(p.client));
    co_await All(ex, std::move(tasks));
    co_await Shutdown(p);
  });
}

TEST_P(SessionTest, HalfCloseEachWay) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    auto c = co_await p.client->Open();
    CO_ASSERT(c.has_value());
    CO_ASSERT(co_await (*c)->Write(Bytes("request")));
    CO_ASSERT(co_await (*c)->CloseWrite());
    EXPECT_TRUE((co_await (*c)->CloseWrite()).has_value());  // a second one changes nothing
    auto w = co_await (*c)->Write(Bytes("more"));
    EXPECT_TRUE(!w && w.error().Is(kStreamClosed));

    auto s = co_await p.server->Accept();
    CO_ASSERT(s.has_value());
    base::Error end = base::kUnexpectedEOF;
    EXPECT_EQ(co_await ReadAll(**s, &end), "request");
    EXPECT_TRUE(end.Is(base::kEOF));
    // The server still writes after the client's half close, and the client still reads.
    CO_ASSERT(co_await (*s)->Write(Bytes("response")));
    CO_ASSERT(co_await (*s)->CloseWrite());
    EXPECT_EQ(p.server->NumStreams(), 0u);
    EXPECT_EQ(co_await ReadAll(**c, &end), "response");
    EXPECT_TRUE(end.Is(base::kEOF));
    EXPECT_EQ(p.client->NumStreams(), 0u);
    co_await Shutdown(p);
  });
}

TEST_P(SessionTest, ResetAbortsBothEnds) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    auto c = co_await p.client->Open();
    CO_ASSERT(c.has_value());
    CO_ASSERT(co_await (*c)->Write(Bytes("x")));
    auto s = co_await p.server->Accept();
    CO_ASSERT(s.has_value());
    char buf[16];
    auto n = co_await (*s)->ReadSome(buf);
    CO_ASSERT(n.has_value());

    std::vector<net::Task<void>> tasks;
    tasks.push_back([](Stream& s) -> net::Task<void> {
      char buf[16];
      auto r = co_await s.ReadSome(buf);  // waits until the reset arrives
      EXPECT_TRUE(!r && r.error().Is(kConnectionReset));
      auto w = co_await s.Write(Bytes("late"));
      EXPECT_TRUE(!w && w.error().Is(kConnectionReset));
    }(**s));
    tasks.push_back([](Stream& c) -> net::Task<void> {
      c.Reset();
      char buf[16];
      auto r = co_await c.ReadSome(buf);
      EXPECT_TRUE(!r && r.error().Is(net::kClosed));
      auto w = co_await c.Write(Bytes("late"));
      EXPECT_TRUE(!w && w.error().Is(net::kClosed));
      co_return;
    }(**c));
    co_await All(ex, std::move(tasks));
    EXPECT_EQ(p.client->NumStreams(), 0u);
    EXPECT_EQ(p.server->NumStreams(), 0u);
    co_await Shutdown(p);
  });
}

TEST_P(SessionTest, SessionEndFailsStreamsButKeepsWhatArrived) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    std::vector<std::unique_ptr<Stream>> cs, ss;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await p.client->Open();
      CO_ASSERT(c.has_value());
      cs.push_back(std::move(*c));
      auto s = co_await p.server->Accept();
      CO_ASSERT(s.has_value());
      ss.push_back(std::move(*s));
    }
    CO_ASSERT(co_await ss[0]->Write(Bytes("complete")));
    CO_ASSERT(co_await ss[0]->CloseWrite());
    CO_ASSERT(co_await ss[1]->Write(Bytes("partial")));

    std::vector<net::Task<void>> tasks;
    tasks.push_back([](Stream& s) -> net::Task<void> {
      char buf[16];
      auto r = co_await s.ReadSome(buf);  // pending when the session ends
      EXPECT_TRUE(!r && r.error().Is(kSessionShutdown)) << (r ? "data" : r.error().message());
    }(*cs[2]));
    tasks.push_back([](std::shared_ptr<Session> server) -> net::Task<void> {
      server->Close();
      co_await server->Wait();
    }(p.server));
    co_await All(ex, std::move(tasks));
    co_await p.client->Wait();

    base::Error end = base::kUnexpectedEOF;
    EXPECT_EQ(co_await ReadAll(*cs[0], &end), "complete");
    EXPECT_TRUE(end.Is(base::kEOF));
    // No end of stream from the peer: the broken session is not passed off as a clean end.
    EXPECT_EQ(co_await ReadAll(*cs[1], &end), "partial");
    EXPECT_TRUE(end.Is(kSessionShutdown)) << end.message();
    auto w = co_await cs[1]->Write(Bytes("x"));
    EXPECT_TRUE(!w && w.error().Is(kSessionShutdown));
    auto a = co_await p.client->Accept();
    EXPECT_TRUE(!a && a.error().Is(base::kEOF));
    auto o = co_await p.client->Open();
    EXPECT_TRUE(!o && o.error().Is(kSessionShutdown));
    EXPECT_TRUE(p.client->IsClosed());
    EXPECT_TRUE(p.client->Err().Is(base::kEOF));
    EXPECT_TRUE(p.server->Err().Is(kSessionShutdown));
    auto ping = co_await p.client->Ping();
    EXPECT_FALSE(ping.has_value());
  });
}

TEST_P(SessionTest, DroppingTheLastReferenceClosesTheSession) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    auto c = co_await p.client->Open();
    CO_ASSERT(c.has_value());
    auto s = co_await p.server->Accept();
    CO_ASSERT(s.has_value());
    p.client.reset();  // the stream alone does not keep the session going
    char buf[8];
    auto r = co_await (*s)->ReadSome(buf);
    EXPECT_TRUE(!r && r.error().Is(kSessionShutdown)) << (r ? "data" : r.error().message());
    co_await p.server->Wait();
    EXPECT_TRUE(p.server->Err().Is(base::kEOF));
    auto w = co_await (*c)->Write(Bytes("x"));
    EXPECT_TRUE(!w && w.error().Is(kSessionShutdown));
  });
}

TEST_P(SessionTest, GoAwayRefusesNewStreamsOnly) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    auto p = co_await MakePair(ex);
    auto before = co_await p.client->Open();
    CO_ASSERT(before.has_value());
    auto accepted = co_await p.server->Accept();
    CO_ASSERT(accepted.has_value());
    p.server->GoAway();
    // The answer to a ping comes after the go-away, so the client has seen it by then.
    auto rtt = co_await p.client->Ping();
    CO_ASSERT(rtt.has_value());
    EXPECT_GT(rtt->count(), 0);
    auto refused = co_await p.client->Open();
    EXPECT_TRUE(!refused && refused.error().Is(kRemoteGoAway));
    // The stream opened before still works, and the server may still open streams.
    CO_ASSERT(co_await (*before)->Write(Bytes("still")));
    char buf[5];
    CO_ASSERT(co_await net::ReadFull(**accepted, buf));
    EXPECT_EQ(std::string(buf, 5), "still");
    auto back = co_await p.server->Open();
    CO_ASSERT(back.has_value());
    auto got = co_await p.client->Accept();
    EXPECT_TRUE(got.has_value());
    co_await Shutdown(p);
  });
}

TEST_P(SessionTest, WaitsAreCancellable) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    Config small;
    small.accept_backlog = 2;
    auto p = co_await MakePair(ex, small, small);
    auto c = co_await p.client->Open();
    CO_ASSERT(c.has_value());

    // A read with nothing to read, then data that came later is still there.
    char buf[8];
    auto r = co_await net::WithTimeout(20ms, (*c)->ReadSome(buf));
    EXPECT_TRUE(!r && r.error().Is(net::kTimeout));
    auto s = co_await p.server->Accept();
    CO_ASSERT(s.has_value());
    CO_ASSERT(co_await (*s)->Write(Bytes("late")));
    CO_ASSERT(co_await net::ReadFull(**c, std::span(buf, 4)));
    EXPECT_EQ(std::string(buf, 4), "late");

    // A write beyond the window waits for the reader, and gives up when cancelled: at most one
    // window gets through (less when the writer had not taken all of it yet: what it had not
    // taken is dropped with the cancelled Write), and only the start of the data.
    std::string big(1 << 20, 'w');
    auto w = co_await net::WithTimeout(50ms, (*c)->Write(Bytes(big)));
    EXPECT_TRUE(!w && w.error().Is(net::kTimeout));
    (*c)->Close();
    std::string through = co_await ReadAll(**s);
    EXPECT_LE(through.size(), kInitialStreamWindow);
    EXPECT_EQ(through, big.substr(0, through.size()));

    // Accept with nothing to accept, and Open beyond the backlog of unacknowledged streams.
    auto a = co_await net::WithTimeout(20ms, p.server->Accept());
    EXPECT_TRUE(!a && a.error().Is(net::kTimeout));
    auto o1 = co_await p.client->Open();
    auto o2 = co_await p.client->Open();
    CO_ASSERT(o1.has_value() && o2.has_value());
    auto o3 = co_await net::WithTimeout(20ms, p.client->Open());
    EXPECT_TRUE(!o3 && o3.error().Is(net::kTimeout));
    CO_ASSERT(co_await p.server->Accept());  // acknowledges one: an open slot frees up
    auto o4 = co_await p.client->Open();
    EXPECT_TRUE(o4.has_value());
    co_await Shutdown(p);
  });
}

// Openers queued behind a full backlog of unacknowledged streams get in one by one as the peer
// acknowledges streams (a place that frees up wakes one of them), after others gave up waiting.
TEST_P(SessionTest, OpenersBehindAFullBacklogAllGetIn) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    Config small;
    small.accept_backlog = 2;
    auto p = co_await MakePair(ex, small, small);
    std::vector<std::unique_ptr<net::Stream>> kept;
    for (int i = 0; i < 2; ++i) {
      auto o = co_await p.client->Open();
      CO_ASSERT(o.has_value());
      kept.push_back(std::move(*o));
    }
    static constexpr int kQuitters = 6, kPatient = 16;
    struct Opened {
      std::mutex mu;
      std::vector<std::unique_ptr<net::Stream>> streams;  // kept open until the end
    };
    auto quit = std::make_shared<std::atomic<int>>(0);
    auto opened = std::make_shared<Opened>();
    std::vector<net::Task<void>> openers;
    for (int i = 0; i < kQuitters + kPatient; ++i) {
      openers.push_back([](std::shared_ptr<Session> c, bool quitter,
                           std::shared_ptr<std::atomic<int>> quit,
                           std::shared_ptr<Opened> opened) -> net::Task<void> {
        if (quitter) {
          auto o = co_await net::WithTimeout(10ms, c->Open());
          EXPECT_TRUE(!o && o.error().Is(net::kTimeout));
          ++*quit;
          co_return;
        }
        auto o = co_await net::WithTimeout(10s, c->Open());
        EXPECT_TRUE(o.has_value());
        if (!o) co_return;
        std::lock_guard lock(opened->mu);
        opened->streams.push_back(std::move(*o));
      }(p.client, i % 4 == 0 && i / 4 < kQuitters, quit, opened));
    }
    std::vector<net::Task<void>> sides;
    sides.push_back(All(ex, std::move(openers)));
    sides.push_back([](std::shared_ptr<Session> server, std::shared_ptr<std::atomic<int>> quit,
                       asio::any_io_executor ex) -> net::Task<void> {
      asio::steady_timer timer(ex);
      while (*quit < kQuitters) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Each acceptance acknowledges one stream.
      std::vector<std::unique_ptr<net::Stream>> accepted;
      for (int i = 0; i < 2 + kPatient; ++i) {
        auto a = co_await net::WithTimeout(10s, server->Accept());
        CO_ASSERT(a.has_value());
        accepted.push_back(std::move(*a));
      }
    }(p.server, quit, ex));
    co_await All(ex, std::move(sides));
    EXPECT_EQ(*quit, kQuitters);
    EXPECT_EQ(opened->streams.size(), static_cast<std::size_t>(kPatient));
    co_await Shutdown(p);
  });
}

// Sessions torn down in the middle of traffic, over and over: streams busy both ways, users on
// the sessions' own executors (completed inline) and on strands of their own (completed by
// posts), Writes cancelled while the writer holds their bytes. Every operation ends, every
// task finishes, and nothing is touched after it is gone (the sanitizers watch this one).
TEST_P(SessionTest, LoadedSessionsTearDownCleanly) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    for (int round = 0; round < 12; ++round) {
      auto p = co_await MakePair(ex);
      auto moved = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto finished = std::make_shared<std::atomic<int>>(0);
      constexpr int kStreams = 6;
      for (int i = 0; i < kStreams; ++i) {
        auto c = co_await p.client->Open();
        CO_ASSERT(c.has_value());
        CO_ASSERT(co_await (*c)->Write(Bytes("!")));
        auto sv = co_await p.server->Accept();
        CO_ASSERT(sv.has_value());
        std::shared_ptr<Stream> cs = std::move(*c), ss = std::move(*sv);
        // Writers pour on both ends; every second one gives up on its Writes after a moment.
        for (auto [from, to, inline_end] :
             {std::tuple{cs, ss, i % 2 == 0}, std::tuple{ss, cs, i % 2 == 1}}) {
          auto writer = [](std::shared_ptr<Stream> s, bool cancel,
                           std::shared_ptr<std::atomic<int>> finished) -> net::Task<void> {
            std::vector<char> chunk(200 * 1024, 'z');
            for (;;) {
              // (Not a conditional expression: g++ 12 destroys a co_await result there twice.)
              base::Result<void> w;
              if (cancel) {
                w = co_await net::WithTimeout(1ms, s->Write(chunk));
              } else {
                w = co_await s->Write(chunk);
              }
              if (!w && !w.error().Is(net::kTimeout)) break;
            }
            ++*finished;
          };
          auto reader = [](std::shared_ptr<Stream> s,
                           std::shared_ptr<std::atomic<std::uint64_t>> moved,
                           std::shared_ptr<std::atomic<int>> finished) -> net::Task<void> {
            std::vector<char> buf(16 * 1024);
            for (;;) {
              auto n = co_await s->ReadSome(buf);
              if (!n) break;
              *moved += *n;
            }
            ++*finished;
          };
          Spawn(ex, writer(from, i % 3 == 0, finished));
          auto r = reader(to, moved, finished);
          if (inline_end) {
            auto owner = to.get() == ss.get() ? p.server : p.client;
            asio::co_spawn(owner->Executor(), std::move(r), asio::detached);
          } else {
            Spawn(ex, std::move(r));
          }
        }
      }
      // Tear down once traffic flows: by Close on either side or by dropping the sessions.
      asio::steady_timer timer(ex);
      for (int i = 0; i < 5000 && *moved < (1u << 20); ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_GE(*moved, 1u << 20);
      switch (round % 3) {
        case 0:
          p.client->Close();
          co_await p.client->Wait();
          break;
        case 1:
          p.server->Close();
          break;
        case 2:
          p.client.reset();  // the last reference: the client session closes
          break;
      }
      co_await p.server->Wait();
      p = {};
      for (int i = 0; i < 10000 && *finished < 4 * kStreams; ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(*finished, 4 * kStreams) << "round " << round;
    }
  });
}

TEST_P(SessionTest, LargerWindowsOnBothSides) {
  RunIo(GetParam(), [](asio::any_io_executor ex) -> net::Task<void> {
    Config big;
    big.max_stream_window = 4 << 20;
    auto p = co_await MakePair(ex, big, big);
    Spawn(ex, EchoServer(p.server));
    auto s = co_await p.client->Open();
    CO_ASSERT(s.has_value());
    static constexpr std::uint64_t kBytes = 16 << 20;
    std::vector<net::Task<void>> sides;
    sides.push_back([](Stream& s) -> net::Task<void> {
      EXPECT_TRUE(co_await WritePattern(s, kBytes, 3));
      EXPECT_TRUE(co_await s.CloseWrite());
    }(**s));
    sides.push_back([](Stream& s) -> net::Task<void> {
      EXPECT_EQ(co_await ReadPattern(s, kBytes, 3), "");
    }(**s));
    co_await All(ex, std::move(sides));
    co_await Shutdown(p);
  });
}

// Sessions on a context that one thread runs (IoPool's) have no strand: their tasks run on the
// context itself. Their streams are still used from the threads of another context at once, and
// from the session's own thread.
TEST(SessionThreadsTest, OneThreadSessionsServeUsersOnOtherThreads) {
  net::IoPool pool(1);
  std::thread runner([&pool] { pool.Run(); });
  RunIo(4, [&pool](asio::any_io_executor ex) -> net::Task<void> {
    const asio::any_io_executor home = pool.Main();
    auto tcp = co_await MakeTcpPair(home);
    auto client = Session::Client(home, std::move(tcp.a));
    auto server = Session::Server(home, std::move(tcp.b));
    CO_ASSERT(client.has_value() && server.has_value());
    testing::SessionPair p{*client, *server};
    EXPECT_EQ(p.client->Executor(), home);
    // The echo side runs where the sessions do, the writing and reading sides elsewhere.
    Spawn(home, EchoServer(p.server));
    co_await EchoPatterns(p.client, ex, 16, 512 << 10);
    EXPECT_EQ(p.client->NumStreams(), 0u);
    co_await Shutdown(p);
  });
  pool.Stop();
  runner.join();
}

// Writes the pattern of `seed` in pieces of the given sizes, in turn, from one buffer that is
// scribbled over as soon as each Write returns: a Write that completed before its bytes were
// copied or sent shows as wrong bytes at the peer. Returns the bytes written, or 0 on a failure.
net::Task<std::uint64_t> WritePieces(net::Stream& s, std::span<const std::size_t> sizes,
                                     std::uint64_t seed) {
  std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
  std::uint64_t off = 0;
  for (std::size_t n : sizes) {
    std::span<char> piece(buf.data(), n);
    FillPattern(piece, seed, off);
    auto r = co_await s.Write(piece);
    std::fill(piece.begin(), piece.end(), 'X');
    if (!r) co_return 0;
    off += n;
  }
  co_return off;
}

// Small writes from threads other than the session's are copied and complete at once, larger
// ones are sent from the caller's buffer: mixed on one stream, and on many streams at once, every
// byte still arrives in the order written, and the end of the stream after the last.
TEST(SessionThreadsTest, CopiedAndZeroCopyWritesKeepTheirOrder) {
  net::IoPool pool(1);
  std::thread runner([&pool] { pool.Run(); });
  RunIo(4, [&pool](asio::any_io_executor ex) -> net::Task<void> {
    const asio::any_io_executor home = pool.Main();
    // A pipe rather than TCP: it belongs to no context, so it may outlive this one.
    auto [a, b] = net::MemoryPipe(256 * 1024);
    auto client = Session::Client(home, std::move(a));
    auto server = Session::Server(home, std::move(b));
    CO_ASSERT(client.has_value() && server.has_value());
    testing::SessionPair p{*client, *server};
    Spawn(home, EchoServer(p.server));
    static constexpr int kStreams = 8;
    std::vector<net::Task<void>> tasks;
    for (int i = 0; i < kStreams; ++i) {
      tasks.push_back([](std::shared_ptr<Session> c, asio::any_io_executor ex,
                         std::uint64_t seed) -> net::Task<void> {
        static constexpr std::size_t kRound[] = {1,    17,  4096, 4097,  3,      65536,
                                                 1000, 200, 4095, 70001, 200000, 2};
        std::vector<std::size_t> sizes;
        for (int round = 0; round < 3; ++round) sizes.insert(sizes.end(), kRound, std::end(kRound));
        std::uint64_t total = 0;
        for (std::size_t n : sizes) total += n;
        auto s = co_await c->Open();
        CO_ASSERT(s.has_value());
        Stream& stream = **s;
        std::vector<net::Task<void>> sides;
        sides.push_back([](Stream& s, std::vector<std::size_t> sizes, std::uint64_t total,
                           std::uint64_t seed) -> net::Task<void> {
          EXPECT_EQ(co_await WritePieces(s, sizes, seed), total);
          EXPECT_TRUE((co_await s.CloseWrite()).has_value());
        }(stream, sizes, total, seed));
        sides.push_back([](Stream& s, std::uint64_t total, std::uint64_t seed) -> net::Task<void> {
          EXPECT_EQ(co_await ReadPattern(s, total, seed), "") << "stream seed " << seed;
        }(stream, total, seed));
        co_await All(ex, std::move(sides));
      }(p.client, ex, i));
    }
    co_await All(ex, std::move(tasks));
    co_await Shutdown(p);
  });
  pool.Stop();
  runner.join();
}

TEST(SessionConfigTest, RejectsBadSettings) {
  struct Case {
    const char* name;
    void (*change)(Config&);
  };
  const Case cases[] = {
      {"backlog", [](Config& c) { c.accept_backlog = 0; }},
      {"keepalive", [](Config& c) { c.keepalive_interval = {}; }},
      {"write timeout", [](Config& c) { c.connection_write_timeout = -1s; }},
      {"window", [](Config& c) { c.max_stream_window = kInitialStreamWindow - 1; }},
      {"open timeout", [](Config& c) { c.stream_open_timeout = -1s; }},
  };
  EXPECT_TRUE(ValidateConfig(Config{}).has_value());
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    EXPECT_FALSE(ValidateConfig(config).has_value()) << c.name;
  }
}

// ---- the wire, checked frame by frame against a hand-written peer

// A session of ours on one end of a loopback connection, a RawPeer on the other.
struct Wire {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

net::Task<Wire> MakeWire(asio::any_io_executor ex, bool client, Config config = {}) {
  auto tcp = co_await MakeTcpPair(ex);
  auto s = client ? Session::Client(ex, std::move(tcp.a), config)
                  : Session::Server(ex, std::move(tcp.a), config);
  if (!s) throw std::runtime_error(s.error().message());
  co_return Wire{*s, std::make_unique<RawPeer>(std::move(tcp.b))};
}

// The peer opens streams 1 and 3, and the session accepts both, in that order.
net::Task<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> AcceptTwo(Wire& w) {
  if (!co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0) +
                             Frame(kTypeWindowUpdate, kFlagSYN, 3, 0))) {
    throw std::runtime_error("the peer could not open its streams");
  }
  auto first = co_await w.session->Accept();
  auto second = co_await w.session->Accept();
  if (!first || !second) throw std::runtime_error("the session did not accept both streams");
  co_return std::pair(std::move(*first), std::move(*second));
}

// The next frame that is not a keep-alive ping of the session.
net::Task<base::Result<RawPeer::Received>> NextFrame(RawPeer& peer) {
  for (;;) {
    auto f = co_await peer.Next();
    if (!f || f->header.type != kTypePing || !(f->header.flags & kFlagSYN)) co_return f;
  }
}

TEST(SessionWireTest, WritesStayWithinTheCreditTheyGet) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.max_stream_window = 1 << 20;
    auto w = co_await MakeWire(ex, /*client=*/true, config);
    auto s = co_await w.session->Open();
    CO_ASSERT(s.has_value());
    // The SYN offers the window beyond the initial 256 KiB.
    auto syn = co_await NextFrame(*w.peer);
    CO_ASSERT(syn.has_value());
    EXPECT_EQ(syn->header.type, kTypeWindowUpdate);
    EXPECT_EQ(syn->header.flags, kFlagSYN);
    EXPECT_EQ(syn->header.stream_id, 1u);
    EXPECT_EQ(syn->header.length, (1u << 20) - kInitialStreamWindow);
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagACK, 1, 0)));

    static constexpr std::size_t kBytes = 600 * 1024;
    Spawn(ex, [](Stream& s) -> net::Task<void> {
      EXPECT_TRUE(co_await WritePattern(s, kBytes, 5));
    }(**s));
    std::size_t got = 0;
    std::size_t credit = kInitialStreamWindow;
    std::string data;
    while (got < kBytes) {
      auto f = co_await NextFrame(*w.peer);
      CO_ASSERT(f.has_value());
      CO_ASSERT(f->header.type == kTypeData);
      EXPECT_LE(f->header.length, 64u * 1024);
      got += f->header.length;
      data += f->payload;
      CO_ASSERT(got <= credit);
      if (got == credit) {
        // The writer has used up its credit and waits for more.
        CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, 0, 1, 100 * 1024)));
        credit += 100 * 1024;
      }
    }
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(CheckPattern(data, 5, 0));
    (*s)->Close();
    w.session->Close();
    co_await w.session->Wait();
  });
}

TEST(SessionWireTest, WindowUpdatesFollowWhatWasRead) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto w = co_await MakeWire(ex, /*client=*/false);
    std::string chunk(50 * 1024, 'd');
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0) + DataFrame(1, chunk) +
                                    DataFrame(1, chunk) + DataFrame(1, chunk) +
                                    DataFrame(1, chunk)));
    auto s = co_await w.session->Accept();
    CO_ASSERT(s.has_value());
    auto ack = co_await NextFrame(*w.peer);
    CO_ASSERT(ack.has_value());
    EXPECT_EQ(ack->header.type, kTypeWindowUpdate);
    EXPECT_EQ(ack->header.flags, kFlagACK);
    EXPECT_EQ(ack->header.length, 0u);

    // 100 KiB read: less than half the window, so no update yet (the ping's answer comes first).
    std::vector<char> buf(100 * 1024);
    CO_ASSERT(co_await net::ReadFull(**s, buf));
    CO_ASSERT(co_await w.peer->Send(Frame(kTypePing, kFlagSYN, 0, 77)));
    auto pong = co_await NextFrame(*w.peer);
    CO_ASSERT(pong.has_value());
    EXPECT_EQ(pong->header.type, kTypePing);
    EXPECT_EQ(pong->header.flags, kFlagACK);
    EXPECT_EQ(pong->header.length, 77u);

    // 30 KiB more: 130 KiB read in all, and all of it is granted back at once.
    CO_ASSERT(co_await net::ReadFull(**s, std::span(buf.data(), 30 * 1024)));
    auto update = co_await NextFrame(*w.peer);
    CO_ASSERT(update.has_value());
    EXPECT_EQ(update->header.type, kTypeWindowUpdate);
    EXPECT_EQ(update->header.flags, 0);
    EXPECT_EQ(update->header.stream_id, 1u);
    EXPECT_EQ(update->header.length, 130u * 1024);
    w.session->Close();
    co_await w.session->Wait();
  });
}

// A reader that keeps up earns its stream a wider window, offered through ordinary updates and
// bounded; frames as large as the window granted are then taken, and the last one's FIN ends
// the stream only after the whole payload, which spans many reads. A reader that lags behind
// (bytes left unread when half the window has been read) gets back exactly what it read.
TEST(SessionWireTest, WindowGrowsForAReaderThatKeepsUp) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto w = co_await MakeWire(ex, /*client=*/false);
    auto [fast, slow] = co_await AcceptTwo(w);
    static constexpr std::uint64_t kTotal = 24 << 20;
    auto read_all = std::make_shared<std::atomic<bool>>(false);
    Spawn(ex, [](Stream& s, std::shared_ptr<std::atomic<bool>> done) -> net::Task<void> {
      EXPECT_EQ(co_await ReadPattern(s, kTotal, 9), "");
      *done = true;
    }(*fast, read_all));

    std::uint64_t credit = kInitialStreamWindow, sent = 0, widest = 0, largest_frame = 0;
    bool fin = false;
    while (!fin) {
      while (sent < credit) {
        std::uint64_t n = std::min<std::uint64_t>(credit - sent, kTotal - sent);
        std::string payload(n, '\0');
        testing::FillPattern(payload, 9, sent);
        sent += n;
        largest_frame = std::max(largest_frame, n);
        fin = sent == kTotal;
        CO_ASSERT(co_await w.peer->Send(DataFrame(1, payload, fin ? kFlagFIN : 0)));
        if (fin) break;
      }
      while (!fin) {
        auto f = co_await NextFrame(*w.peer);
        CO_ASSERT(f.has_value());
        if (f->header.type != kTypeWindowUpdate || f->header.stream_id != 1) continue;
        credit += f->header.length;
        widest = std::max(widest, credit - sent);
        break;
      }
    }
    EXPECT_GT(widest, 1u << 20) << "the window grew";
    EXPECT_LE(widest, 4u << 20) << "but not without bound";
    EXPECT_GT(largest_frame, 1u << 20);
    asio::steady_timer timer(ex);
    for (int i = 0; i < 10000 && !*read_all; ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(*read_all);

    // The lagging reader: a full window arrives, and it reads in small pieces.
    std::string window(kInitialStreamWindow, 's');
    CO_ASSERT(co_await w.peer->Send(DataFrame(3, window)));
    std::vector<char> piece(16 * 1024);
    for (std::size_t got = 0; got < kInitialStreamWindow / 2;) {
      auto n = co_await slow->ReadSome(piece);
      CO_ASSERT(n.has_value());
      got += *n;
    }
    for (;;) {
      auto f = co_await NextFrame(*w.peer);
      CO_ASSERT(f.has_value());
      if (f->header.type != kTypeWindowUpdate || f->header.stream_id != 3) continue;
      EXPECT_EQ(f->header.length, kInitialStreamWindow / 2);
      break;
    }
    w.session->Close();
    co_await w.session->Wait();
  });
}

net::Task<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Large frames arrive in pieces, with pauses, so that the session's reader waits in the middle
// of a payload while a read of the stream waits too: the rest then goes from the connection
// straight into that read's buffer. Whatever the path, the stream carries exactly the bytes
// sent, across frame boundaries, frames of another stream and control frames in between, and
// ends only after the payload that carries its FIN.
TEST(SessionWireTest, LargePayloadsReachWaitingReadsIntact) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto w = co_await MakeWire(ex, /*client=*/false);
    auto [bulk, other] = co_await AcceptTwo(w);
    static constexpr std::size_t kFrames[] = {100 * 1024, 17 * 1024, 90 * 1024};
    static constexpr std::uint64_t kTotal = 207 * 1024;
    // The bulk reader runs on the session's executor, so it waits for data again before the
    // session reads the connection once more.
    auto reader = [](Stream& s) -> net::Task<void> {
      // Mostly reads with room for a whole frame, which the rest of a payload may go straight
      // into, and now and then a smaller one, which takes its bytes through the session's buffer.
      static constexpr std::size_t kSizes[] = {128 * 1024, 128 * 1024, 128 * 1024, 17 * 1024};
      std::vector<char> buf(128 * 1024);
      std::uint64_t off = 0;
      for (int i = 0;; ++i) {
        auto n = co_await s.ReadSome(std::span<char>(buf.data(), kSizes[i % 4]));
        if (!n) {
          EXPECT_TRUE(n.error().Is(base::kEOF)) << n.error().message();
          break;
        }
        CO_ASSERT(off + *n <= kTotal);
        CO_ASSERT(CheckPattern(std::span(buf.data(), *n), 11, off));
        off += *n;
      }
      EXPECT_EQ(off, kTotal);
    };
    std::vector<net::Task<void>> tasks;
    tasks.push_back(
        [](Stream& s) -> net::Task<void> { EXPECT_EQ(co_await ReadAll(s), "between"); }(*other));
    tasks.push_back([](RawPeer& peer) -> net::Task<void> {
      std::uint64_t off = 0;
      for (std::size_t f = 0; f < std::size(kFrames); ++f) {
        std::string payload(kFrames[f], '\0');
        testing::FillPattern(payload, 11, off);
        off += payload.size();
        bool last = f + 1 == std::size(kFrames);
        std::string frame = DataFrame(1, payload, last ? kFlagFIN : 0);
        // The header with a little of the payload, then the rest in two pieces, the last
        // followed by frames of another stream and a ping.
        std::size_t cuts[] = {kHeaderSize + 1000, kHeaderSize + payload.size() / 2, frame.size()};
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
          std::string piece = frame.substr(from, cut - from);
          if (cut == frame.size() && f == 0) {
            piece += DataFrame(3, "between") + Frame(kTypeWindowUpdate, kFlagFIN, 3, 0) +
                     Frame(kTypePing, kFlagSYN, 0, 5);
          }
          CO_ASSERT(co_await peer.Send(piece));
          from = cut;
          co_await Pause(3ms);
        }
      }
    }(*w.peer));
    using namespace asio::experimental::awaitable_operators;
    co_await (asio::co_spawn(w.session->Executor(), reader(*bulk), asio::use_awaitable) &&
              All(ex, std::move(tasks)));
    EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
    w.session->Close();
    co_await w.session->Wait();
  });
}

// A read that waits in the middle of a large frame, while the rest of the payload may be read
// from the connection straight into its buffer, and then is cancelled, or whose stream is reset
// here. Cancelled: it gives up, and the bytes that arrive for it are read by the next read.
// Reset: the read fails, the rest of the payload is dropped. Either way the session carries on
// with the frames that follow.
TEST(SessionWireTest, ReadWaitingInTheMiddleOfALargeFrameEnds) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "cancelled");
    RunIo(1, [reset](asio::any_io_executor ex) -> net::Task<void> {
      auto w = co_await MakeWire(ex, /*client=*/false);
      auto [bulk, other] = co_await AcceptTwo(w);
      std::string payload(200 * 1024, '\0');
      testing::FillPattern(payload, 13, 0);
      std::string frame = DataFrame(1, payload);
      // Room for the whole frame: the payload may go straight into the read.
      std::vector<char> buf(256 * 1024);
      auto ended = std::make_shared<std::optional<base::Error>>();
      Spawn(ex,
            [](Stream& s, std::vector<char>& buf, bool reset,
               std::shared_ptr<std::optional<base::Error>> ended) -> net::Task<void> {
              base::Result<std::size_t> n = 0;
              if (reset) {
                n = co_await s.ReadSome(buf);
              } else {
                n = co_await net::WithTimeout(20ms, s.ReadSome(buf));
              }
              EXPECT_FALSE(n.has_value());
              if (!n) *ended = n.error();
            }(*bulk, buf, reset, ended));
      // The header alone, once the read waits: the session then waits for the payload too.
      co_await Pause(2ms);
      CO_ASSERT(co_await w.peer->Send(frame.substr(0, kHeaderSize)));
      co_await Pause(reset ? 5ms : 40ms);
      if (reset) bulk->Reset();
      CO_ASSERT(co_await w.peer->Send(frame.substr(kHeaderSize) + DataFrame(3, "after") +
                                      Frame(kTypeWindowUpdate, kFlagFIN, 3, 0)));
      EXPECT_EQ(co_await ReadAll(*other), "after");
      if (reset) {
        for (;;) {
          auto f = co_await NextFrame(*w.peer);
          CO_ASSERT(f.has_value());
          if (f->header.stream_id == 1 && (f->header.flags & kFlagRST)) break;
        }
      }
      EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
      CO_ASSERT(ended->has_value());
      if (reset) {
        EXPECT_TRUE((*ended)->Is(net::kClosed)) << (*ended)->message();
      } else {
        EXPECT_TRUE((*ended)->Is(net::kTimeout)) << (*ended)->message();
        CO_ASSERT(co_await net::ReadFull(*bulk, std::span(buf.data(), payload.size())));
        EXPECT_TRUE(CheckPattern(std::span(buf.data(), payload.size()), 13, 0));
      }
      w.session->Close();
      co_await w.session->Wait();
    });
  }
}

TEST(SessionWireTest, RefusesStreamsBeyondTheBacklogAndAfterGoAway) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.accept_backlog = 2;
    auto w = co_await MakeWire(ex, /*client=*/false, config);
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0) +
                                    Frame(kTypeWindowUpdate, kFlagSYN, 3, 0) +
                                    Frame(kTypeWindowUpdate, kFlagSYN, 5, 0)));
    auto rst = co_await NextFrame(*w.peer);
    CO_ASSERT(rst.has_value());
    EXPECT_EQ(rst->header.flags, kFlagRST);
    EXPECT_EQ(rst->header.stream_id, 5u);
    EXPECT_EQ(w.session->NumStreams(), 2u);

    w.session->GoAway();
    auto away = co_await NextFrame(*w.peer);
    CO_ASSERT(away.has_value());
    EXPECT_EQ(away->header.type, kTypeGoAway);
    EXPECT_EQ(away->header.length, kGoAwayNormal);
    auto first = co_await w.session->Accept();  // frees a backlog place, but we went away
    CO_ASSERT(first.has_value());
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 7, 0)));
    for (;;) {
      auto f = co_await NextFrame(*w.peer);
      CO_ASSERT(f.has_value());
      if (f->header.stream_id == 1) continue;  // the ACK of the accepted stream
      EXPECT_EQ(f->header.flags, kFlagRST);
      EXPECT_EQ(f->header.stream_id, 7u);
      break;
    }
    w.session->Close();
    co_await w.session->Wait();
  });
}

TEST(SessionWireTest, UnansweredKeepAliveEndsTheSession) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.keepalive_interval = 30ms;
    // Long enough that a loaded machine answers in time; the last phase waits it out once.
    config.connection_write_timeout = 1s;
    auto w = co_await MakeWire(ex, /*client=*/false, config);
    // Answer three keep-alive pings; the session lives on.
    for (int answered = 0; answered < 3;) {
      auto f = co_await w.peer->Next();
      CO_ASSERT(f.has_value());
      if (f->header.type != kTypePing) continue;
      CO_ASSERT(co_await w.peer->Send(Frame(kTypePing, kFlagACK, 0, f->header.length)));
      ++answered;
    }
    EXPECT_FALSE(w.session->IsClosed());
    // Then stop answering.
    co_await w.session->Wait();
    EXPECT_TRUE(w.session->Err().Is(kKeepAliveTimeout)) << w.session->Err().message();
  });
}

TEST(SessionWireTest, UnacknowledgedOpenEndsTheSession) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.stream_open_timeout = 50ms;
    auto w = co_await MakeWire(ex, /*client=*/true, config);
    auto s = co_await w.session->Open();
    CO_ASSERT(s.has_value());
    co_await w.session->Wait();
    EXPECT_TRUE(w.session->Err().Is(kStreamOpenTimeout)) << w.session->Err().message();
  });
}

TEST(SessionWireTest, ClosedStreamIsResetWhenThePeerNeverCloses) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.stream_close_timeout = 50ms;
    auto w = co_await MakeWire(ex, /*client=*/true, config);
    auto s = co_await w.session->Open();
    CO_ASSERT(s.has_value());
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagACK, 1, 0)));
    (*s)->Close();
    std::vector<std::uint16_t> flags;
    while (flags.size() < 3) {
      auto f = co_await NextFrame(*w.peer);
      CO_ASSERT(f.has_value());
      flags.push_back(f->header.flags);
    }
    EXPECT_EQ(flags, (std::vector<std::uint16_t>{kFlagSYN, kFlagFIN, kFlagRST}));
    EXPECT_EQ(w.session->NumStreams(), 0u);
    w.session->Close();
    co_await w.session->Wait();
  });
}

TEST(SessionWireTest, StalledConnectionEndsTheSession) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.connection_write_timeout = 200ms;
    config.enable_keepalive = false;
    auto w = co_await MakeWire(ex, /*client=*/true, config);
    auto s = co_await w.session->Open();
    CO_ASSERT(s.has_value());
    // Grant a huge window, then never read again: the kernel buffers fill up and stay full.
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagACK, 1, 0x7fffffff)));
    std::string block(1 << 20, 'b');
    base::Result<void> r;
    for (int i = 0; i < 256 && r; ++i) r = co_await (*s)->Write(Bytes(block));
    EXPECT_TRUE(!r && r.error().Is(kSessionShutdown));
    co_await w.session->Wait();
    EXPECT_TRUE(w.session->Err().Is(kConnectionWriteTimeout)) << w.session->Err().message();
  });
}

// A session on a thread of its own (IoPool's), its peer and the test on another.
class OtherThreadWire {
 public:
  OtherThreadWire() : runner_([this] { pool_.Run(); }) {}
  ~OtherThreadWire() {
    pool_.Stop();
    runner_.join();
  }
  asio::any_io_executor home() { return pool_.Main(); }

 private:
  net::IoPool pool_{1};
  std::thread runner_;
};

// The data of `id` up to its end (a FIN or RST), which goes in *end; other streams' frames and
// pings are skipped.
net::Task<std::string> ReadStreamFrames(RawPeer& peer, std::uint32_t id, std::uint16_t* end) {
  std::string data;
  for (;;) {
    auto f = co_await NextFrame(peer);
    if (!f) co_return data;
    if (f->header.stream_id != id) continue;
    if (f->header.type == kTypeData) data += f->payload;
    if (f->header.flags & (kFlagFIN | kFlagRST)) {
      *end = f->header.flags & (kFlagFIN | kFlagRST);
      co_return data;
    }
  }
}

// Copied writes complete before the writer sends them; a half close or a reset that follows
// still reaches the peer after every byte of them, and later writes fail as they always did.
TEST(SessionWireTest, EndOfAStreamFollowsItsCopiedWrites) {
  struct Case {
    const char* name;
    bool reset;
    std::uint16_t end;
    base::Error write_after;
  };
  const Case cases[] = {
      {"close write", false, kFlagFIN, kStreamClosed},
      {"reset", true, kFlagRST, net::kClosed},
  };
  for (const Case& c : cases) {
    OtherThreadWire thread;
    RunIo(1, [&c, home = thread.home()](asio::any_io_executor) -> net::Task<void> {
      // A pipe rather than TCP: it belongs to no context, so it may outlive this one.
      auto [ours, theirs] = net::MemoryPipe(256 * 1024);
      auto session = Session::Server(home, std::move(ours));
      CO_ASSERT(session.has_value());
      RawPeer peer(std::move(theirs));
      CO_ASSERT(co_await peer.Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0)));
      auto s = co_await (*session)->Accept();
      CO_ASSERT(s.has_value());
      // Small, large (sent from the caller's buffer), small, small: then the end at once.
      static constexpr std::size_t kSizes[] = {300, 70000, 4096, 1};
      std::uint64_t total = co_await WritePieces(**s, kSizes, 9);
      EXPECT_EQ(total, 300u + 70000 + 4096 + 1) << c.name;
      if (c.reset) {
        (*s)->Reset();
      } else {
        EXPECT_TRUE((co_await (*s)->CloseWrite()).has_value()) << c.name;
      }
      auto late = co_await (*s)->Write(Bytes("late"));
      EXPECT_TRUE(!late && late.error().Is(c.write_after)) << c.name;
      std::uint16_t end = 0;
      std::string data = co_await ReadStreamFrames(peer, 1, &end);
      EXPECT_EQ(end, c.end) << c.name;
      EXPECT_EQ(data.size(), total) << c.name;
      EXPECT_TRUE(CheckPattern(data, 9, 0)) << c.name;
      EXPECT_EQ(co_await peer.Probe(), RawPeer::Outcome::kAlive) << c.name;
      (*session)->Close();
      co_await (*session)->Wait();
    });
  }
}

// Against a peer that reads nothing, copied writes stop completing at once when the session's
// send queue is full: the next small Write waits like any other, and what completed before it
// arrives intact, followed by the end of the stream, once the peer reads again.
TEST(SessionWireTest, CopiedWritesStopAtTheQueueBound) {
  OtherThreadWire thread;
  RunIo(1, [home = thread.home()](asio::any_io_executor) -> net::Task<void> {
    auto [ours, theirs] = net::MemoryPipe(64 * 1024);
    Config config;
    config.enable_keepalive = false;
    auto session = Session::Server(home, std::move(ours), config);
    CO_ASSERT(session.has_value());
    RawPeer peer(std::move(theirs));
    // Credit is no limit here: only the queue is.
    CO_ASSERT(co_await peer.Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0x7fffffff)));
    auto s = co_await (*session)->Accept();
    CO_ASSERT(s.has_value());
    static constexpr std::size_t kPiece = 4096;
    static constexpr int kMaxPieces = 4096;  // 16 MiB: far beyond any bound
    std::vector<char> buf(kPiece);
    std::uint64_t completed = 0;
    bool waited = false;
    for (int i = 0; i < kMaxPieces && !waited; ++i) {
      FillPattern(buf, 3, completed);
      // The pipe is full and never drains, so a Write that waits never completes: the time limit
      // only says how soon the test notices (long enough that a Write which completes at once is
      // never taken for one that waits, however slow the machine).
      auto r = co_await net::WithTimeout(1s, (*s)->Write(buf));
      std::fill(buf.begin(), buf.end(), 'X');
      if (r) {
        completed += kPiece;
      } else {
        EXPECT_TRUE(r.error().Is(net::kTimeout)) << r.error().message();
        waited = true;
      }
    }
    EXPECT_TRUE(waited);
    EXPECT_GT(completed, 0u);
    EXPECT_LE(completed, 1u << 20);
    EXPECT_TRUE((co_await (*s)->CloseWrite()).has_value());
    std::uint16_t end = 0;
    std::string data = co_await ReadStreamFrames(peer, 1, &end);
    EXPECT_EQ(end, kFlagFIN);
    EXPECT_EQ(data.size(), completed);
    EXPECT_TRUE(CheckPattern(data, 3, 0));
    (*session)->Close();
    co_await (*session)->Wait();
  });
}

TEST(SessionWireTest, PeerThatNeverReadsCannotQueueAnswersWithoutBound) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.enable_keepalive = false;
    auto w = co_await MakeWire(ex, /*client=*/false, config);
    // Make the session write a lot to a peer that reads nothing...
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0x7fffffff)));
    auto s = co_await w.session->Accept();
    CO_ASSERT(s.has_value());
    Spawn(ex, [](Stream& s) -> net::Task<void> {
      std::string block(1 << 20, 'b');
      for (int i = 0; i < 256; ++i) {
        if (!co_await s.Write(Bytes(block))) break;
      }
    }(**s));
    // ...then ask it for thousands of answers.
    std::string pings;
    for (std::uint32_t i = 0; i < 5000; ++i) pings += Frame(kTypePing, kFlagSYN, 0, i);
    CO_ASSERT(co_await w.peer->Send(pings));
    co_await w.session->Wait();
    EXPECT_TRUE(w.session->Err().Is(kControlOverrun)) << w.session->Err().message();
  });
}

TEST(SessionWireTest, NothingFollowsTheEndOfAStream) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto w = co_await MakeWire(ex, /*client=*/false);
    // Data that trails the FIN (a peer racing its own close) still counts until the end is read.
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0) + DataFrame(1, "a") +
                                    Frame(kTypeWindowUpdate, kFlagFIN, 1, 0) + DataFrame(1, "b")));
    EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
    auto s = co_await w.session->Accept();
    CO_ASSERT(s.has_value());
    base::Error end = base::kUnexpectedEOF;
    EXPECT_EQ(co_await ReadAll(**s, &end), "ab");
    EXPECT_TRUE(end.Is(base::kEOF));
    // Once a read has returned the end, nothing more is delivered.
    CO_ASSERT(co_await w.peer->Send(DataFrame(1, "late")));
    EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
    EXPECT_EQ(co_await ReadAll(**s, &end), "");
    EXPECT_TRUE(end.Is(base::kEOF));
    w.session->Close();
    co_await w.session->Wait();
  });
}

TEST(SessionWireTest, ReceivedResetFailsTheStream) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto w = co_await MakeWire(ex, /*client=*/true);
    auto s = co_await w.session->Open();
    CO_ASSERT(s.has_value());
    CO_ASSERT(co_await w.peer->Send(Frame(kTypeWindowUpdate, kFlagACK, 1, 0) +
                                    DataFrame(1, "unread") +
                                    Frame(kTypeWindowUpdate, kFlagRST, 1, 0)));
    // Once the ping is answered the reset has been taken in: what was not read is gone.
    EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
    char buf[16];
    auto r = co_await (*s)->ReadSome(buf);
    EXPECT_TRUE(!r && r.error().Is(kConnectionReset));
    EXPECT_EQ(w.session->NumStreams(), 0u);
    // Frames still in flight for the reset stream are dropped; the session carries on.
    CO_ASSERT(
        co_await w.peer->Send(DataFrame(1, "stale") + Frame(kTypeWindowUpdate, kFlagFIN, 1, 0)));
    EXPECT_EQ(co_await w.peer->Probe(), RawPeer::Outcome::kAlive);
    w.session->Close();
    co_await w.session->Wait();
  });
}

}  // namespace
}  // namespace zolmer::mux
