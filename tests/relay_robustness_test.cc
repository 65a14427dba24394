// The relay under hostile or careless peers: descriptor floods, route names that are no host
// names, and a dashboard left open. Each case runs the real relay and agent executables on
// loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "net/run.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "proto/messages.h"
#include "proto/reader.h"
#include "support/http_server.h"
#include "support/sockets.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

// How many times `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The streams of its own making that the relay lets one agent session hold at once.
constexpr int kHeldStreams = 16;

// The resident memory of a process in KiB, from /proc; -1 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whole seconds since `start`, rounded up.
int SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return static_cast<int>((ms + 999) / 1000);
}

// Idle connections to a loopback port, closed together.
class Flood {
 public:
  Flood(int port, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~Flood() { End(); }
  void End() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Lowers the descriptor limit of a running process.
void LimitDescriptors(pid_t pid, rlim_t n) {
  rlimit lim{n, n};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
}

// Makes room for this test's own sockets.
void RaiseOwnLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A flood of idle connections on the public port or on the agent control port neither ends the
// relay nor turns its log into a torrent, and agents get in during and after it.
TEST(RelayRobustnessTest, DescriptorFloodsNeitherEndNorSpinTheRelay) {
  RaiseOwnLimit();
  HttpServer origin(
      [](const HttpServer::Request&) { return HttpServer::Response("200 OK", "hi"); });
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  RelayProcess relay;
  LimitDescriptors(relay.process().pid(), 200);

  {
    const auto start = std::chrono::steady_clock::now();
    Flood flood(relay.public_port(), 400);
    ASSERT_EQ(flood.size(), 400u);
    // The connections beyond what the relay can keep are turned away, and that is logged.
    ASSERT_TRUE(relay.process().WaitForStderr("http: Accept error: ", 10s))
        << relay.process().err();
    // An agent still gets in while the flood holds the public port's share of descriptors.
    auto during = StartAgent(relay, {"early=" + target});
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(relay.process().Wait(0ms).has_value()) << relay.process().err();
    // At most about one line a second, never one per failed accept.
    EXPECT_LE(Count(relay.process().err(), "http: Accept error: "), SecondsSince(start) + 2)
        << relay.process().err();
    during->Signal(SIGKILL);
    during->Wait(5s);
  }
  // The flood is over: the relay serves as before.
  auto agent = StartAgent(relay, {"app=" + target});
  std::string r;
  for (int i = 0; i < 50 && StatusOf(r) != 200; ++i) {
    r = Get(relay.public_port(), "app.localhost", "/");
    if (StatusOf(r) != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOfResponse(r), "hi");
  agent->Signal(SIGKILL);
  agent->Wait(5s);

  // The control port: silent connections that never speak yamux use up what is left.
  {
    const auto start = std::chrono::steady_clock::now();
    Flood flood(relay.control_port(), 400);
    ASSERT_TRUE(relay.process().WaitForStderr("relay: control accept: ", 10s))
        << relay.process().err();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(relay.process().Wait(0ms).has_value()) << relay.process().err();
    EXPECT_LE(Count(relay.process().err(), "relay: control accept: "), SecondsSince(start) + 2);
  }
  auto after = StartAgent(relay, {"late=" + target});
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "late.localhost", "/")), 200);
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "x", "/healthz")), 200);
}

// One agent session by hand: registers a route, opens `streams` streams that each start a
// heartbeat and never finish it, and drops the connection with all of them open. Returns how many
// of them the relay refused (reset).
net::Task<int> SessionWithOpenStreams(std::string control, std::string token, int streams) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await net::DialTCP(control);
  EXPECT_TRUE(conn.has_value());
  if (!conn) co_return -1;
  auto session = mux::Session::Client(executor, std::move(*conn));
  EXPECT_TRUE(session.has_value());
  if (!session) co_return -1;
  auto first = co_await (*session)->Open();
  EXPECT_TRUE(first.has_value());
  if (!first) co_return -1;
  const proto::Register reg =
      proto::NewRegister(token, {{.name = "leak", .target = "127.0.0.1:9"}}, {});
  (void)co_await (*first)->Write(proto::Encode(reg));
  proto::MessageReader reader(**first);
  auto ack = co_await reader.ReadRegisterAck();
  EXPECT_TRUE(ack.has_value() && ack->error.empty());
  std::vector<std::unique_ptr<mux::Stream>> open;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await (*session)->Open();
    if (!s) break;
    (void)co_await (*s)->Write(std::string_view("{\"health\":{\"leak\":"));
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(static_cast<int>(open.size()), streams);
  // The relay has taken (or refused) every stream once a ping comes back behind them.
  (void)co_await (*session)->Ping();
  (void)co_await (*session)->Ping();
  int refused = 0;
  for (auto& s : open) {
    // A refused stream fails at once; one the relay keeps has nothing to read.
    char c;
    auto n = co_await net::WithTimeout(std::chrono::milliseconds(20), s->ReadSome({&c, 1}));
    if (!n && !n.error().Is(net::kTimeout)) ++refused;
  }
  (*session)->Close();
  co_await (*session)->Wait();
  co_return refused;
}

// One agent session holds only a few streams of its own making: the rest are refused as they
// come, and the session's end tears down what it held, round after round.
TEST(RelayRobustnessTest, AnAgentSessionHoldsOnlyAFewStreamsOfItsOwn) {
  RelayProcess relay;
  constexpr int kStreams = 300;
  for (int round = 1; round <= 3; ++round) {
    const int refused =
        net::RunSync(SessionWithOpenStreams(relay.control(), relay.token(), kStreams));
    EXPECT_EQ(refused, kStreams - kHeldStreams);
    // The session is over once the relay has torn it down.
    for (int i = 0; i < 200 && Count(relay.process().err(), "relay: agent down") < round; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Count(relay.process().err(), "relay: agent down"), round);
  }
  EXPECT_EQ(Count(relay.process().err(), "relay: agent holds 16 open streams"), 3);
  // The relay still serves agents.
  HttpServer origin(
      [](const HttpServer::Request&) { return HttpServer::Response("200 OK", "hi"); });
  auto agent = StartAgent(relay, {"app=127.0.0.1:" + std::to_string(origin.port())});
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
}

// Sessions that end with thousands of streams of their own still open leave nothing behind: the
// relay's resident memory stops growing after the first round. (A relay that kept about 7.5 KB
// per such stream grew by tens of megabytes a round here.)
TEST(RelayRobustnessTest, SessionsEndingWithOpenStreamsLeaveNothingBehind) {
  RelayProcess::Options options;
  // Under AddressSanitizer freed memory is held back for a while; without that hold the
  // resident size follows what the relay really keeps.
  options.env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  RelayProcess relay(options);
  constexpr int kStreams = 5000, kRounds = 4;
  std::vector<long> rss;
  for (int round = 1; round <= kRounds; ++round) {
    EXPECT_EQ(net::RunSync(SessionWithOpenStreams(relay.control(), relay.token(), kStreams)),
              kStreams - kHeldStreams);
    for (int i = 0; i < 400 && Count(relay.process().err(), "relay: agent down") < round; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(Count(relay.process().err(), "relay: agent down"), round);
    rss.push_back(ResidentKiB(relay.process().pid()));
    ASSERT_GT(rss.back(), 0);
  }
  // The first round warms the allocator up; after it, growth stays far below a kilobyte for
  // each stream the later sessions left open.
  const long growth = rss.back() - rss.front();
  EXPECT_LT(growth, static_cast<long>(kStreams) * (kRounds - 1) / 2)
      << "resident KiB after each round: " << ::testing::PrintToString(rss);
}

// A route name that cannot be a host name under the base domain, or that no stream header can
// carry, is refused at registration with a text the agent prints; nothing of it is published and
// the relay's log gets no line of the peer's making.
TEST(RelayRobustnessTest, RouteNamesThatAreNoHostNamesAreRefused) {
  HttpServer origin(
      [](const HttpServer::Request&) { return HttpServer::Response("200 OK", "hi"); });
  const std::string port = std::to_string(origin.port());
  RelayProcess relay;
  const struct {
    std::string name;
    std::string refusal;
  } cases[] = {
      {"a/b", "invalid route name \"a/b\": \"/\" cannot be part of a host name"},
      {"../x", "invalid route name \"../x\": empty label"},
      {"two words", "invalid route name \"two words\": \" \" cannot be part of a host name"},
      {"x\r\nrelay: forged line",
       "invalid route name \"x\\r\\nrelay: forged line\": \"\\r\" cannot be part of a host name"},
      {std::string(300, 'n'),
       "invalid route name \"" + std::string(300, 'n') + "\": longer than 254 bytes"},
  };
  for (const auto& c : cases) {
    auto agent = StartAgent(relay, {c.name + "=" + port}, {}, {}, /*wait_connected=*/false);
    const auto status = agent->Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_NE(*status, 0) << c.name;
    EXPECT_NE(agent->out().find(c.refusal), std::string::npos) << agent->out() << agent->err();
  }
  EXPECT_EQ(relay.process().err().find("\nrelay: forged line"), std::string::npos)
      << relay.process().err();
  EXPECT_NE(relay.process().err().find("route=\"x\\r\\nrelay: forged line\""), std::string::npos);
  // Nothing was published: the one valid agent is the only tunnel.
  auto good = StartAgent(relay, {"good=" + port});
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "good.localhost", "/")), 200);
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "a.localhost", "/")), 503);
}

// The dashboard warns at start when anyone beyond this machine could read it.
TEST(RelayRobustnessTest, AnOpenDashboardBeyondLoopbackIsWarnedAbout) {
  const std::string warning = "relay: WARNING dashboard on http://";
  const struct {
    std::string admin_host;
    std::vector<std::string> credentials;
    bool warned;
  } cases[] = {
      {"", {}, true},
      {"0.0.0.0", {}, true},
      {"0.0.0.0", {"-dash-user", "admin"}, true},  // a user without a password is no gate
      {"0.0.0.0", {"-dash-user", "admin", "-dash-pass", "pw"}, false},
      {"127.0.0.1", {}, false},
      {"localhost", {}, false},
      {"[::1]", {}, false},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    // Every listener on a port of the kernel's choosing: none can be taken before it binds.
    o.args = {"relay",    "-token",      "t",      "-public",          "127.0.0.1:0",
              "-control", "127.0.0.1:0", "-admin", c.admin_host + ":0"};
    o.args.insert(o.args.end(), c.credentials.begin(), c.credentials.end());
    Process relay(o);
    // The dashboard starts before the mode's own line.
    ASSERT_TRUE(relay.WaitForStderr("relay: DEV mode", 20s)) << relay.err();
    EXPECT_EQ(relay.err().find(warning) != std::string::npos, c.warned)
        << c.admin_host << " " << relay.err();
  }
}

}  // namespace
}  // namespace zolmer::testing
