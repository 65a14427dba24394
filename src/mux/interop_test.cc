// Interoperation with the reference yamux (the Go package the distribution ships), run as a
// separate process: tests/yamuxpeer. Every stream opened to it starts with a command line.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "mux/session.h"
#include "mux/test_util.h"
#include "net/tcp.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::mux {
namespace {

namespace asio = boost::asio;
using testing::All;
using testing::DataFrame;
using testing::Frame;
using testing::Process;
using testing::RawPeer;
using testing::ReadAll;
using testing::ReadLine;
using testing::ReadPattern;
using testing::RunIo;
using testing::Spawn;
using testing::WritePattern;

// The span only borrows the text, so the text has to outlive the awaited write; string literals
// and locals of the awaiting coroutine do.
std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

// Starts the reference peer with the given flags in the server role; returns it and its address.
std::unique_ptr<Process> StartPeerServer(std::vector<std::string> flags, std::string* address) {
  std::vector<std::string> argv = {ZOLMER_YAMUXPEER, "-role", "server"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto p = Process::Start(argv);
  if (!p) return nullptr;
  std::string line = p->ReadLine();
  if (!line.starts_with("listening ")) return nullptr;
  *address = line.substr(10);
  return p;
}

// One reference server for the tests that keep its default settings.
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start leaves peer_ null, which the assertion reports and the delete in
    // TearDownTestSuite tolerates.
    peer_ = StartPeerServer({}, &address_).release();
    ASSERT_NE(peer_, nullptr) << "cannot start " << ZOLMER_YAMUXPEER;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // Static because gtest builds a new fixture object for each test while the process has to serve
  // them all; it also lets the captureless lambdas in the tests read address_.
  static Process* peer_;
  static std::string address_;
};
Process* InteropTest::peer_ = nullptr;
std::string InteropTest::address_;

// Throws instead of asserting, since gtest's fatal macros return void and this coroutine has to
// return a session. The address is held by reference across the dial, so the caller's string must
// outlive the task.
net::Task<std::shared_ptr<Session>> Connect(asio::any_io_executor ex, const std::string& address,
                                            Config config = {}) {
  auto conn = co_await net::DialTCP(address);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto s = Session::Client(ex, std::move(*conn), config);
  if (!s) throw std::runtime_error(s.error().message());
  co_return *s;
}

// Opens a stream and sends one command line on it.
net::Task<std::unique_ptr<Stream>> Command(Session& session, std::string line) {
  auto s = co_await session.Open();
  if (!s) throw std::runtime_error("open: " + s.error().message());
  // The newline ends the command; whatever the caller writes on the stream afterwards is data for
  // that command. line is a by-value parameter, so its bytes stay in the coroutine frame until the
  // write is done.
  line += '\n';
  auto w = co_await (*s)->Write(Bytes(line));
  if (!w) throw std::runtime_error("write: " + w.error().message());
  co_return std::move(*s);
}

// Sends a command and returns its one-line answer. Reads to the end, so that the reference has
// closed its side and, once this returns and closes ours, forgotten the stream.
net::Task<std::string> Ask(Session& session, std::string line) {
  auto s = co_await Command(session, std::move(line));
  std::string answer = co_await ReadAll(*s);
  // Takes off one newline, so "ok\n" is returned as "ok".
  if (answer.ends_with('\n')) answer.pop_back();
  co_return answer;
}

// What our side does with streams the reference opens: it only ever asks for an echo.
net::Task<void> ServeStream(std::unique_ptr<Stream> s) {
  std::string cmd = co_await ReadLine(*s);
  // A wrong command is only recorded as a failure; the echo still runs, so the opener isn't left
  // waiting for its bytes.
  EXPECT_EQ(cmd, "echo");
  co_await testing::Echo(*s);
}

// Runs until Accept fails, as it does once the session has ended. The by-value shared_ptr keeps
// the session alive for as long as this loop waits on it.
net::Task<void> ServeSession(std::shared_ptr<Session> session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    // Each stream gets its own coroutine, so that a long echo doesn't keep the next stream from
    // being accepted.
    Spawn(ex, ServeStream(std::move(*s)));
  }
}

// Opens `streams` echo streams and moves `bytes` pattern bytes each way on each, all at once.
net::Task<void> EchoMany(asio::any_io_executor ex, std::shared_ptr<Session> session, int streams,
                         std::uint64_t bytes) {
  // The tasks are only collected here; they don't start until All runs them together, which is
  // what makes the streams compete for the connection.
  std::vector<net::Task<void>> tasks;
  for (int i = 0; i < streams; ++i) {
    // Everything is passed as a parameter and nothing is captured: parameters are kept in the
    // coroutine frame, while captures would live in the lambda object, a temporary that is gone
    // before the task starts. The seed, 1000 + i, differs per stream, so bytes that end up on the
    // wrong stream fail the pattern check.
    tasks.push_back([](asio::any_io_executor ex, std::shared_ptr<Session> session,
                       std::uint64_t seed, std::uint64_t bytes) -> net::Task<void> {
      auto s = co_await Command(*session, "echo");
      std::vector<net::Task<void>> sides;
      // Writing and reading have to overlap. If we wrote all the bytes first, the echoed data
      // would fill our unread receive window, the peer would stop echoing and then reading, and
      // our write would stall for lack of credit.
      sides.push_back([](Stream& s, std::uint64_t seed, std::uint64_t bytes) -> net::Task<void> {
        EXPECT_TRUE(co_await WritePattern(s, bytes, seed));
        EXPECT_TRUE((co_await s.CloseWrite()).has_value());
      }(*s, seed, bytes));
      sides.push_back([](Stream& s, std::uint64_t seed, std::uint64_t bytes) -> net::Task<void> {
        EXPECT_EQ(co_await ReadPattern(s, bytes, seed), "") << "stream " << seed;
      }(*s, seed, bytes));
      // Both sides borrow *s, so the stream must stay in this frame until they have finished.
      co_await All(ex, std::move(sides));
    }(ex, session, 1000 + i, bytes));
  }
  co_await All(ex, std::move(tasks));
}

TEST_F(InteropTest, OurClientMovesEightMiBEachWayOnHundredStreams) {
  RunIo(4, [](asio::any_io_executor ex) -> net::Task<void> {
    auto session = co_await Connect(ex, address_);
    co_await EchoMany(ex, session, 100, 8 << 20);
    // EchoMany returns only after every stream has been closed both ways and its handle destroyed,
    // so nothing may be left in the session's count.
    EXPECT_EQ(session->NumStreams(), 0u);
    EXPECT_EQ(co_await Ask(*session, "numstreams"), "1");  // just this command's stream
    session->Close();
    co_await session->Wait();
  });
}

TEST(InteropServerTest, TheirClientMovesEightMiBEachWayOnHundredStreams) {
  RunIo(4, [](asio::any_io_executor ex) -> net::Task<void> {
    // Port 0 lets the system pick a free port; the peer is then told the real one through
    // Address().
    auto listener = net::ListenTCP(ex, "127.0.0.1:0");
    CO_ASSERT(listener.has_value());
    auto peer =
        Process::Start({ZOLMER_YAMUXPEER, "-role", "client", "-connect", (*listener)->Address()});
    CO_ASSERT(peer != nullptr);
    auto conn = co_await (*listener)->Accept();
    CO_ASSERT(conn.has_value());
    auto server = Session::Server(ex, std::move(*conn));
    CO_ASSERT(server.has_value());
    auto session = *server;
    // The accept loop has to run before the bulk command: the reference opens its streams to us
    // while we wait for the command's answer, and they need someone to echo them.
    Spawn(ex, ServeSession(session));
    // Our server opens the command stream; the reference client then opens the 100 streams.
    EXPECT_EQ(co_await Ask(*session, "bulk 100 8388608"), "ok");
    // And streams our server opens carry data both ways too.
    auto src = co_await Command(*session, "source 3000000 9");
    // The command's two numbers are the byte count and the pattern seed, and must match the
    // arguments of ReadPattern here and of WritePattern below.
    EXPECT_EQ(co_await ReadPattern(*src, 3000000, 9), "");
    auto sink = co_await Command(*session, "sink 3000000 11");
    EXPECT_TRUE(co_await WritePattern(*sink, 3000000, 11));
    // The sink answers once it has seen the end of the data, so reading the answer without closing
    // our side first would wait forever.
    CO_ASSERT(co_await sink->CloseWrite());
    EXPECT_EQ(co_await ReadLine(*sink), "ok");
    session->Close();
    co_await session->Wait();
    // Waits for the peer process to exit, so it has to come after the session is closed.
    EXPECT_EQ(peer->Wait(), 0);
  });
}

TEST_F(InteropTest, HalfCloseEitherSideFirst) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto session = co_await Connect(ex, address_);
    {
      // We close first: the reference reads the end, answers and closes its side.
      auto echo = co_await Command(*session, "echo");
      CO_ASSERT(co_await echo->Write(Bytes("half closed")));
      CO_ASSERT(co_await echo->CloseWrite());
      // Starts as a different error, so the check below passes only if ReadAll really reports a
      // clean end.
      base::Error end = base::kUnexpectedEOF;
      EXPECT_EQ(co_await ReadAll(*echo, &end), "half closed");
      EXPECT_TRUE(end.Is(base::kEOF));
      auto sink = co_await Command(*session, "sink 1000000 5");
      EXPECT_TRUE(co_await WritePattern(*sink, 1000000, 5));
      CO_ASSERT(co_await sink->CloseWrite());
      // Comparing everything up to the end, newline included, also shows that nothing follows the
      // answer.
      EXPECT_EQ(co_await ReadAll(*sink), "ok\n");
      // It closes first: we read the end, and our side still takes writes. (The reference
      // itself stops reading once it has closed, so nothing reads them.)
      auto src = co_await Command(*session, "source 1000000 4");
      EXPECT_EQ(co_await ReadPattern(*src, 1000000, 4), "");
      EXPECT_TRUE((co_await src->Write(Bytes("after the end"))).has_value());
      // The source's side is already closed; closing ours completes the stream. The scope then
      // ends and destroys the three handles before the streams are counted.
      CO_ASSERT(co_await src->CloseWrite());
    }
    // Both sides let go of every stream closed both ways.
    EXPECT_EQ(co_await Ask(*session, "numstreams"), "1");  // just the one asking
    EXPECT_EQ(session->NumStreams(), 0u);
    session->Close();
    co_await session->Wait();
  });
}

TEST_F(InteropTest, ResetReachesTheReference) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto session = co_await Connect(ex, address_);
    auto s = co_await Command(*session, "watch r1");
    // Waiting for "ready" makes sure the reference is watching the stream before it is reset.
    EXPECT_EQ(co_await ReadLine(*s), "ready");
    CO_ASSERT(co_await s->Write(Bytes("some data")));
    s->Reset();
    // The outcome has to be fetched over a second stream, as the first one is gone; the name r1
    // ties the two commands together.
    std::string result = co_await Ask(*session, "result r1");
    EXPECT_TRUE(result.starts_with("connection reset")) << result;
    EXPECT_EQ(co_await Ask(*session, "numstreams"), "1");
    session->Close();
    co_await session->Wait();
  });
}

TEST_F(InteropTest, GoAwayEachWay) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    {
      auto session = co_await Connect(ex, address_);
      // "open" makes the reference open a stream back to us, so someone has to accept it and echo.
      Spawn(ex, ServeSession(session));
      EXPECT_EQ(co_await Ask(*session, "open"), "ok");  // it may open streams to us...
      // Going away only refuses streams the peer opens. We can still open our own, which is how
      // the next Ask gets through.
      session->GoAway();
      // ...until we go away (the go-away leaves before the command's stream does).
      EXPECT_EQ(co_await Ask(*session, "open"), "error: remote end is not accepting connections");
      session->Close();
      co_await session->Wait();
    }
    {
      auto session = co_await Connect(ex, address_);
      EXPECT_EQ(co_await Ask(*session, "goaway"), "ok");
      // The refusal comes from our own session, which remembers the peer's go-away. The test
      // counts on that frame having been handled by the time the answer "ok" is read.
      auto s = co_await session->Open();
      EXPECT_TRUE(!s && s.error().Is(kRemoteGoAway));
      session->Close();
      co_await session->Wait();
    }
  });
}

TEST_F(InteropTest, PingEachWay) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto session = co_await Connect(ex, address_);
    auto rtt = co_await session->Ping();
    EXPECT_TRUE(rtt.has_value());
    // Here the reference pings us. No ServeSession is needed, because pings belong to the session
    // and not to a stream.
    EXPECT_EQ(co_await Ask(*session, "ping"), "ok");
    session->Close();
    co_await session->Wait();
  });
}

TEST_F(InteropTest, ReferenceClosingTheSessionFailsOurStreams) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    auto session = co_await Connect(ex, address_);
    // Holding the stream open without sending anything leaves the read below pending until the
    // session goes down.
    auto held = co_await Command(*session, "hold");
    std::vector<net::Task<void>> tasks;
    tasks.push_back([](Stream& s) -> net::Task<void> {
      char buf[8];
      // A session cut off by the peer must show up as kSessionShutdown, not as the clean end of a
      // stream, or a reader would take truncated data for complete. held outlives this task
      // because All is awaited in the same scope.
      auto r = co_await s.ReadSome(buf);
      EXPECT_TRUE(!r && r.error().Is(kSessionShutdown)) << (r ? "data" : r.error().message());
    }(*held));
    tasks.push_back([](std::shared_ptr<Session> session) -> net::Task<void> {
      (void)co_await Command(*session, "close");
      // Nobody opens a stream to us here, so Accept can only finish by failing when the session
      // ends.
      auto a = co_await session->Accept();
      EXPECT_FALSE(a.has_value());
      co_await session->Wait();
    }(session));
    co_await All(ex, std::move(tasks));
    EXPECT_TRUE(session->IsClosed());
  });
}

TEST(InteropConfigTest, KeepAliveAndLargeWindowsUnderLoad) {
  // Both sides ping every 20 ms and grant 4 MiB windows while streams move data: the pings
  // are answered in time behind the data, and the larger windows are used correctly.
  std::string address;
  // These flags mirror the Config below: 4194304 is 4 << 20, sixteen times the 256 KiB each stream
  // starts with. Change both sides together, or the two directions are no longer tested alike.
  auto peer = StartPeerServer({"-keepalive", "20ms", "-write-timeout", "2s", "-window", "4194304"},
                              &address);
  ASSERT_NE(peer, nullptr);
  RunIo(4, [&address](asio::any_io_executor ex) -> net::Task<void> {
    Config config;
    config.keepalive_interval = 20ms;
    config.connection_write_timeout = 2s;
    config.max_stream_window = 4 << 20;
    auto session = co_await Connect(ex, address, config);
    co_await EchoMany(ex, session, 16, 8 << 20);
    // A ping left unanswered for too long would have closed the session during the transfer.
    EXPECT_FALSE(session->IsClosed());
    EXPECT_EQ(co_await Ask(*session, "ping"), "ok");
    session->Close();
    co_await session->Wait();
  });
}

// ---- misbehaving peers: the reference and our server judged side by side

enum class Expect { kDrop, kSurvive };

// One case: the raw bytes a client sends right after connecting, and whether the reference and our
// server should then hang up or carry on.
struct Misbehaviour {
  const char* name;
  std::string bytes;
  Expect reference;
  Expect ours;
};

std::vector<Misbehaviour> Misbehaviours() {
  // Opens a stream with a window update of zero credit, so the SYN changes nothing else. Any data
  // follows in a frame of its own: syn(1, "hold\n") is 12 + 12 + 5 = 29 bytes.
  auto syn = [](std::uint32_t id, std::string_view data = {}) {
    std::string f = Frame(kTypeWindowUpdate, kFlagSYN, id, 0);
    if (!data.empty()) f += DataFrame(id, data);
    return f;
  };
  auto fin = [](std::uint32_t id) { return Frame(kTypeWindowUpdate, kFlagFIN, id, 0); };
  auto rst = [](std::uint32_t id) { return Frame(kTypeWindowUpdate, kFlagRST, id, 0); };
  // The ping is otherwise valid and only its first byte, the version, is changed, so nothing else
  // can be the reason for the drop.
  std::string version1 = Frame(kTypePing, kFlagSYN, 0, 1);
  version1[0] = 1;
  std::string over(kInitialStreamWindow + 1, 'o');
  // Together with rest this passes the window although each part fits: 204800 + 102400 = 307200
  // bytes against 262144. The 5 subtracted are the command line, which comes first so that the
  // reference runs "hold" and leaves the remainder unread.
  std::string hold_big = "hold\n" + std::string(200 * 1024 - 5, 'h');
  std::string rest(100 * 1024, 'r');
  return {
      {"version other than 0", version1, Expect::kDrop, Expect::kDrop},
      {"unknown frame type", Frame(4, 0, 0, 0), Expect::kDrop, Expect::kDrop},
      {"duplicate SYN", syn(1, "hold\n") + syn(1), Expect::kDrop, Expect::kDrop},
      {"one frame beyond the window", syn(1) + DataFrame(1, over), Expect::kDrop, Expect::kDrop},
      {"two frames beyond the window", syn(1) + DataFrame(1, hold_big) + DataFrame(1, rest),
       Expect::kDrop, Expect::kDrop},
      {"second FIN", syn(1, "hold\n") + fin(1) + fin(1), Expect::kDrop, Expect::kDrop},
      {"FIN after RST", syn(1, "hold\n") + rst(1) + fin(1), Expect::kSurvive, Expect::kSurvive},
      {"data after FIN", syn(1, "hold\n") + fin(1) + DataFrame(1, "late"), Expect::kSurvive,
       Expect::kSurvive},
      {"data for an unknown stream", DataFrame(7, "stray"), Expect::kSurvive, Expect::kSurvive},
      {"window overflow",
       syn(1, "hold\n") + Frame(kTypeWindowUpdate, 0, 1, 0xffffffff) +
           Frame(kTypeWindowUpdate, 0, 1, 0xffffffff),
       Expect::kSurvive, Expect::kSurvive},
      {"unknown flags", Frame(kTypeWindowUpdate, 0x30, 0, 0), Expect::kSurvive, Expect::kSurvive},
      {"go-away, normal", Frame(kTypeGoAway, 0, 0, kGoAwayNormal), Expect::kSurvive,
       Expect::kSurvive},
      {"go-away, protocol error", Frame(kTypeGoAway, 0, 0, kGoAwayProtocolError), Expect::kDrop,
       Expect::kDrop},
      {"go-away, unknown code", Frame(kTypeGoAway, 0, 0, 9), Expect::kDrop, Expect::kDrop},
      // Where we are stricter than the reference: it takes these without complaint.
      {"SYN with the server's own id", syn(2, "hold\n"), Expect::kSurvive, Expect::kDrop},
      {"stream id reused after a reset", syn(1, "hold\n") + rst(1) + syn(1), Expect::kSurvive,
       Expect::kDrop},
      {"unknown stream, frame beyond any window",
       DataFrame(9, std::string(kInitialStreamWindow + 1, 'x')), Expect::kSurvive, Expect::kDrop},
  };
}

// Gives the verdicts as words, so that a failed comparison is readable in the test output.
const char* Name(Expect e) { return e == Expect::kDrop ? "drop" : "survive"; }

net::Task<Expect> Judge(std::unique_ptr<net::Stream> conn, const std::string& bytes,
                        std::vector<std::uint32_t>* goaways) {
  RawPeer peer(std::move(conn));
  // The other side may hang up while a large case is still being sent, so a failed send already
  // counts as a drop.
  if (!co_await peer.Send(bytes)) co_return Expect::kDrop;
  auto outcome = co_await peer.Probe();
  *goaways = peer.goaways();
  co_return outcome == RawPeer::Outcome::kAlive ? Expect::kSurvive : Expect::kDrop;
}

TEST_F(InteropTest, MisbehavingPeerJudgedLikeTheReference) {
  RunIo(1, [](asio::any_io_executor ex) -> net::Task<void> {
    // The loop keeps the returned vector alive, so m stays valid across the awaits. Each case uses
    // a new connection per judge, because a drop ends the connection.
    for (const auto& m : Misbehaviours()) {
      std::vector<std::uint32_t> goaways;
      auto conn = co_await net::DialTCP(address_);
      CO_ASSERT(conn.has_value());
      Expect got = co_await Judge(std::move(*conn), m.bytes, &goaways);
      EXPECT_EQ(Name(got), Name(m.reference)) << "reference: " << m.name;

      // Our server, holding every stream it accepts without reading.
      auto tcp = co_await testing::MakeTcpPair(ex);
      Config config;
      // With keep-alive off the server sends no pings of its own, so only the bytes of the case
      // decide the verdict.
      config.enable_keepalive = false;
      auto server = Session::Server(ex, std::move(tcp.b), config);
      CO_ASSERT(server.has_value());
      // Keeps the accepted streams open and unread, so that no credit for their data goes back and
      // the window cases really run over.
      std::vector<std::unique_ptr<Stream>> held;
      std::mutex mu;
      // The accept loop borrows held and mu, which belong to this iteration; the session therefore
      // has to be closed and waited for before they go out of scope.
      Spawn(ex,
            [](std::shared_ptr<Session> s, std::vector<std::unique_ptr<Stream>>& held,
               std::mutex& mu) -> net::Task<void> {
              for (;;) {
                auto st = co_await s->Accept();
                if (!st) co_return;
                // Locked only once the await is over, so the mutex is never held across a
                // suspension.
                std::lock_guard lock(mu);
                held.push_back(std::move(*st));
              }
            }(*server, held, mu));
      got = co_await Judge(std::move(tcp.a), m.bytes, &goaways);
      EXPECT_EQ(Name(got), Name(m.ours)) << "ours: " << m.name;
      // In the go-away cases the peer itself ended the session, so no protocol error is expected
      // in return. The test goes by the start of the case's name, so new go-away cases that end in
      // a drop need the same prefix.
      if (m.ours == Expect::kDrop && !std::string_view(m.name).starts_with("go-away")) {
        // We tell the peer why before hanging up.
        EXPECT_EQ(goaways, std::vector<std::uint32_t>{kGoAwayProtocolError}) << m.name;
      }
      (*server)->Close();
      co_await (*server)->Wait();
      std::lock_guard lock(mu);
      held.clear();
    }
  });
}

TEST(InteropKeepAliveTest, UnansweredPingsDropTheSessionOnBothSides) {
  std::string address;
  auto peer = StartPeerServer({"-keepalive", "30ms", "-write-timeout", "100ms"}, &address);
  ASSERT_NE(peer, nullptr);
  RunIo(1, [&address](asio::any_io_executor ex) -> net::Task<void> {
    // A peer that reads but never answers a ping.
    auto silent = [](std::unique_ptr<net::Stream> conn) -> net::Task<bool> {
      RawPeer peer(std::move(conn));
      int pings = 0;
      for (;;) {
        auto f = co_await peer.Next();
        // Next fails when the other side hangs up, which is the only way out of the loop.
        // Requiring a ping first keeps a connection dropped for another reason from passing: no
        // ping gives false, one or more give true.
        if (!f) co_return pings > 0;
        if (f->header.type == kTypePing) ++pings;
      }
    };
    auto conn = co_await net::DialTCP(address);
    CO_ASSERT(conn.has_value());
    EXPECT_TRUE(co_await silent(std::move(*conn))) << "the reference kept the session";

    auto tcp = co_await testing::MakeTcpPair(ex);
    Config config;
    // Same interval and timeout as the flags given to the reference, so both sides are held to the
    // same behaviour.
    config.keepalive_interval = 30ms;
    config.connection_write_timeout = 100ms;
    auto server = Session::Server(ex, std::move(tcp.b), config);
    CO_ASSERT(server.has_value());
    EXPECT_TRUE(co_await silent(std::move(tcp.a)));
    // Wait comes before Err, so that the session has ended and its final error is the one checked.
    co_await (*server)->Wait();
    EXPECT_TRUE((*server)->Err().Is(kKeepAliveTimeout));
  });
}

}  // namespace
}  // namespace zolmer::mux
