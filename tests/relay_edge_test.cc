// The relay's production TLS port, public TCP and UDP ports, and its dashboard, from the outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "acme/testing.h"
#include "http/testing.h"
#include "net/testing.h"
#include "support/sockets.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

// Runs a shell command line and returns its output and status.
RunResult Shell(const std::string& line, std::chrono::milliseconds limit = 30s) {
  // In a pipeline the status is that of the last command, so for "echo | openssl ..." it is
  // openssl's. A command's standard error ends up in out only when the line redirects it with
  // 2>&1.
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", line};
  return testing::Run(o, limit);
}

// A relay on a production TLS port with its own self-signed certificate.
struct ProdRelay {
  // The ports are picked by default initialisers, which run before the constructor body, because
  // the relay has to be told its port and the test has to dial it.
  int port = FreePort();
  int admin = FreePort();
  std::unique_ptr<Process> p;
  explicit ProdRelay(std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"relay",   "-listen",      "127.0.0.1:" + std::to_string(port),
              "-domain", "example.test", "-token",
              "T",       "-admin",       "127.0.0.1:" + std::to_string(admin)};
    // The extra flags go at the end, after the fixed ones. Without -cert and -key among them the
    // relay makes its own certificate.
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(o);
    // Waiting for this line keeps clients from dialling before the port is open. A constructor
    // can't use ASSERT, so a relay that fails to start is reported here and the test goes on to
    // fail at its first connection.
    EXPECT_TRUE(p->WaitForStderr("relay: PROD mode", 20s)) << p->err();
  }
  // The echo gives openssl an input that ends at once, so it leaves after the handshake and
  // doesn't wait for typing. Standard error is merged in because handshake failures are printed
  // there.
  std::string s_client(const std::string& flags) {
    return Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                 flags + " 2>&1")
        .out;
  }
};

TEST(RelayEdgeTest, TheProductionPortSpeaksOnlyModernTLSWithADevCertificate) {
  ProdRelay relay;
  // The first openssl prints the served certificate as PEM and the second decodes it to text. The
  // checks below therefore look at what a client receives, not at a file of the relay's.
  const RunResult cert =
      Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(relay.port) +
            " 2>/dev/null | openssl x509 -noout -text");
  EXPECT_NE(cert.out.find("Subject: CN = zolmer-dev"), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(
      cert.out.find("DNS:localhost, DNS:*.example.test, DNS:example.test, IP Address:127.0.0.1"),
      std::string::npos)
      << cert.out;
  EXPECT_NE(cert.out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(relay.s_client("-alpn zolmer-ctl").find("ALPN protocol: zolmer-ctl"),
            std::string::npos);
  // HTTP/2 is never chosen; TLS 1.1 is refused.
  const std::string h2 = relay.s_client("-alpn h2,http/1.1");
  EXPECT_EQ(h2.find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(h2.find("ALPN protocol: http/1.1"), std::string::npos);
  // This wording is how openssl reports an alert it received, so the relay itself turned the
  // version down and the connection didn't merely break off.
  const std::string old = relay.s_client("-tls1_1");
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
}

TEST(RelayEdgeTest, AgentsAndBrowsersShareTheProductionPort) {
  // Answers with the Host header it received, which shows the test exactly what passes through the
  // relay and the agent to the local service.
  http::TestServer origin([](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    co_await w.Write("hello " + r.host);
  });
  ProdRelay relay;
  ProcessOptions o;
  // The relay's certificate is self-signed, so the agent connects over TLS with -insecure. It
  // dials the same port that curl uses below.
  o.args = {"agent",  "-transport",
            "tls",    "-insecure",
            "-relay", "127.0.0.1:" + std::to_string(relay.port),
            "-token", "T",
            "-route", "app=" + origin.address()};
  o.env = {{"XDG_CONFIG_HOME", "/nonexistent"}};
  Process agent(o);
  ASSERT_TRUE(agent.WaitForStderr("agent: connected", 20s)) << agent.err();
  const std::string p = std::to_string(relay.port);
  // With --resolve curl connects to the local port but still sends app.example.test in the
  // handshake and in the Host header, without any DNS. The -k accepts the self-signed certificate.
  const RunResult r = Shell("curl -sk --resolve app.example.test:" + p +
                            ":127.0.0.1 https://app.example.test:" + p + "/");
  // The Host header includes the port because it isn't the standard one for HTTPS, and it reaches
  // the service unchanged.
  EXPECT_EQ(r.out, "hello app.example.test:" + p);
}

TEST(RelayEdgeTest, OnDemandCertificatesComeFromTheACMEServer) {
  // The port is chosen before either process starts because both need it: Pebble gets it at its
  // start and the relay listens on it.
  const int port = FreePort();
  auto pebble = acme::Pebble::Start(port);
  if (!pebble) GTEST_SKIP() << "pebble is not installed";
  TempDir store;
  ProcessOptions o;
  o.args = {"relay",   "-listen",          "127.0.0.1:" + std::to_string(port),
            "-domain", "example.test",     "-acme",
            "-email",  "ops@example.test", "-token",
            "T",       "-admin",           "127.0.0.1:" + std::to_string(FreePort())};
  // Points the relay at the local ACME server and gives it the CA file for that server. The store
  // is a temporary directory, so no certificate from an earlier run can be found there.
  o.env = {{"ZOLMER_ACME_DIRECTORY", pebble->DirectoryUrl()},
           {"ZOLMER_ACME_CA_FILE", pebble->CaFile()},
           {"ZOLMER_ACME_DIR", store.path().string()}};
  Process relay(o);
  ASSERT_TRUE(relay.WaitForStderr("relay: PROD mode", 20s)) << relay.err();
  // The message names Let's Encrypt even though the directory was overridden, so it doesn't tell
  // which ACME server is in use.
  EXPECT_NE(relay.err().find("relay: ACME on-demand TLS via Let's Encrypt for *.example.test "
                             "(contact ops@example.test)"),
            std::string::npos);
  const std::string p = std::to_string(port);
  TempDir::Write(store.path() / "root.pem", pebble->RootPem());
  // An allowed name gets a certificate that verifies against the ACME server's root.
  const RunResult first = Shell("echo | openssl s_client -connect 127.0.0.1:" + p +
                                    " -servername app.example.test -verify_return_error -CAfile " +
                                    (store.path() / "root.pem").string() + " 2>&1",
                                60s);
  EXPECT_NE(first.out.find("Verify return code: 0 (ok)"), std::string::npos)
      << first.out << pebble->Logs();
  // A name outside the base domain fails its handshake.
  const RunResult other =
      Shell("echo | openssl s_client -connect 127.0.0.1:" + p + " -servername other.test 2>&1");
  EXPECT_EQ(other.out.find("BEGIN CERTIFICATE"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("no peer certificate available"), std::string::npos) << other.out;
}

// Uses an RSA key and a subject unlike that of the built-in certificate, so the subject check
// can't pass if the relay ignores the files and serves its own.
TEST(RelayEdgeTest, CertificateFilesAreServedAsGiven) {
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=files.example.test "
                  "-keyout " +
                  key + " -out " + cert + " 2>&1")
                .status,
            0);
  ProdRelay relay({"-cert", cert, "-key", key});
  EXPECT_NE(relay.s_client("").find("subject=CN = files.example.test"), std::string::npos);
  // A broken key is fatal at start.
  ProcessOptions o;
  // Both flags name the certificate file. It is valid PEM but holds no private key, so it is
  // loading the pair that fails, not opening a file.
  o.args = {"relay", "-listen", "127.0.0.1:" + std::to_string(FreePort()), "-cert", cert, "-key",
            cert,    "-admin",  "127.0.0.1:" + std::to_string(FreePort())};
  const RunResult bad = testing::Run(o, 20s);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("relay: tls certificate: "), std::string::npos) << bad.err;
}

TEST(RelayEdgeTest, RealityFlagsAreCheckedThenPointToSingBox) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // The cases follow the order of the checks: the key first, then the short id, then the final
  // refusal. 43 base64 characters carry 43 × 6 = 258 bits, enough for the 32 bytes asked for.
  // "abc" is refused although it is short, having an odd number of digits; 18 characters exceed
  // the limit of 16.
  const Case cases[] = {
      {{"-reality-key", "short"}, "relay: -reality-key must be a 32-byte base64 key from keygen"},
      {{"-reality-key", std::string(43, 'A'), "-reality-shortid", "abc"},
       "relay: -reality-shortid must be <=16 hex chars"},
      {{"-reality-key", std::string(43, 'A'), "-reality-shortid", std::string(18, 'a')},
       "relay: -reality-shortid must be <=16 hex chars"},
      {{"-reality-key", std::string(43, 'A'), "-reality-shortid", "0a"},
       "relay: the built-in REALITY listener is not available"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.args = {"relay", "-reality", ":0", "-admin", "127.0.0.1:" + std::to_string(FreePort())};
    o.args.insert(o.args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = testing::Run(o, 20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Local echo services: TCP echoes bytes, UDP answers "u:" and the datagram.
class Echo {
 public:
  Echo() {
    // Both sockets are bound before the threads start, so the threads can read the descriptors
    // without a lock and the port numbers are valid once the constructor returns.
    tcp_ = BindLoopback(SOCK_STREAM, &tcp_port_);
    ::listen(tcp_, 16);
    udp_ = BindLoopback(SOCK_DGRAM, &udp_port_);
    threads_.emplace_back([this] {
      while (!stop_) {
        // The 50 ms timeout lets the loop look at stop_ regularly. A plain accept could block
        // forever, and the destructor's join with it.
        pollfd p{tcp_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        // The detached thread captures just the descriptor, by value, and closes it itself. It
        // touches no member, so it may outlive the Echo object.
        std::thread([c] {
          char b[65536];
          ssize_t n;
          while ((n = ::recv(c, b, sizeof b, 0)) > 0)
            ::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
    threads_.emplace_back([this] {
      char b[70000];
      while (!stop_) {
        pollfd p{udp_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Receives two bytes into the buffer so the prefix can be put in front without moving the
        // data. The buffer of 70,000 bytes is larger than any UDP datagram over IPv4.
        const ssize_t n =
            ::recvfrom(udp_, b + 2, sizeof b - 2, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only a negative result is skipped. An empty datagram gives 0 and would be answered with
        // "u:", so no answer at all means it didn't arrive here.
        if (n < 0) continue;
        b[0] = 'u';
        b[1] = ':';
        ::sendto(udp_, b, static_cast<size_t>(n) + 2, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    // The threads are stopped and joined before the sockets are closed, since they use the
    // descriptors until they leave their loops.
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(tcp_);
    ::close(udp_);
  }
  int tcp_port() const { return tcp_port_; }
  int udp_port() const { return udp_port_; }

 private:
  int tcp_, udp_, tcp_port_, udp_port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// `zolmer tcp` or `zolmer udp` with a saved login for the relay's plain control port.
std::unique_ptr<Process> RawRoute(const TempDir& home, const RelayProcess& relay,
                                  const std::string& kind, int port,
                                  std::vector<std::string> extra = {},
                                  std::map<std::string, std::optional<std::string>> env = {}) {
  // The file goes where the program looks for its configuration below XDG_CONFIG_HOME. Each agent
  // in these tests gets its own home, so one agent's login can't overwrite another's.
  TempDir::Write(home.path() / "zolmer/config.json", "{\"relay\":\"" + relay.control() +
                                                         "\",\"transport\":\"tcp\",\"token\":\"" +
                                                         relay.token() + "\"}");
  ProcessOptions o;
  o.args = {kind, std::to_string(port)};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  // Set after the caller's environment has been moved in, so the saved login written above is the
  // one the agent finds, whatever env contains.
  o.env["XDG_CONFIG_HOME"] = home.path().string();
  return std::make_unique<Process>(o);
}

// The public port an agent announced ("tcp://host:PORT  ->").
int AnnouncedPort(Process& agent) {
  // The arrow stands behind the address, so once it appears the port has been printed in full. On
  // a timeout 0 is returned, which fails the callers' comparisons with the start of the port
  // range.
  if (!agent.WaitForStdout("  ->  ", 20s)) return 0;
  const std::string out = agent.out();
  const auto at = out.find("tcp://");
  const auto colon = out.find(':', at + 6);
  return std::atoi(out.c_str() + colon + 1);
}

// Failures show in the returned string: a text when the connection fails, or the part received
// before the stream ended or stayed silent for 5 seconds. The caller's comparison then prints what
// went wrong.
std::string TcpRoundTrip(int port, const std::string& data) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string got;
  char b[65536];
  while (got.size() < data.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Sends datagrams from one client socket and collects the answers (empty string: none in time).
std::vector<std::string> UdpRoundTrips(int port, const std::vector<std::string>& datagrams) {
  // One socket means one source port, so to the relay all datagrams come from the same client. The
  // answers are matched to the datagrams by order, one wait for each.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = LoopbackAddress(port);
  std::vector<std::string> out;
  for (const auto& d : datagrams) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    char b[70000];
    // An empty datagram is expected to get no answer, so half a second is enough there; the others
    // get 5 seconds. Either way a timeout adds an empty string, which keeps the indexes of the
    // result in step with the input.
    if (::poll(&p, 1, d.empty() ? 500 : 5000) <= 0) {
      out.emplace_back();
      continue;
    }
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    out.emplace_back(b, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

TEST(RelayEdgeTest, RawTcpAndUdpRoutesEchoThroughPublicPorts) {
  Echo echo;
  const int base = net::PortRangeStart();
  RelayProcess::Options opts;
  // A range of five ports starting at base. The small range makes the choice of port predictable
  // enough to check that a freed one is used again.
  opts.env = {{"ZOLMER_TCP_PORTS", std::to_string(base) + "-" + std::to_string(base + 4)}};
  RelayProcess relay(opts);
  TempDir home_tcp, home_udp;
  auto tcp = RawRoute(home_tcp, relay, "tcp", echo.tcp_port());
  const int tport = AnnouncedPort(*tcp);
  ASSERT_GE(tport, base) << tcp->out() << tcp->err();
  const std::string big(2 << 20, 'q');
  EXPECT_EQ(TcpRoundTrip(tport, "hello"), "hello");
  EXPECT_EQ(TcpRoundTrip(tport, big), big);

  auto udp = RawRoute(home_udp, relay, "udp", echo.udp_port());
  const int uport = AnnouncedPort(*udp);
  ASSERT_GE(uport, base);
  EXPECT_NE(uport, tport);
  const auto answers = UdpRoundTrips(uport, {"ping", "", std::string(60000, 'd')});
  EXPECT_EQ(answers[0], "u:ping");
  EXPECT_EQ(answers[1], "");  // an empty datagram is not forwarded
  EXPECT_EQ(answers[2], "u:" + std::string(60000, 'd'));

  // When the agent goes, its port is given back: the next raw route gets the lowest free one.
  tcp->Signal(SIGKILL);
  tcp->Wait(5s);
  // The relay has to notice the lost agent before the next one starts, or the port would still be
  // taken. One route left means that the TCP route is gone and the UDP route remains.
  ASSERT_TRUE(relay.process().WaitForStderr("routes=1", 10s));
  TempDir home2;
  auto again = RawRoute(home2, relay, "tcp", echo.tcp_port(), {"-udp"});
  EXPECT_EQ(AnnouncedPort(*again), tport);
}

// The agent's resident memory in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops before the unit.
    // If the process is gone the function returns 0, which can't raise the peak the sampler keeps.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(RelayEdgeTest, AGigabyteThroughATcpRouteKeepsTheAgentsMemoryFlat) {
  // 1ull << 30 is 1,073,741,824 bytes. Being static and constexpr, it can be used in the lambdas
  // below without a capture.
  static constexpr std::uint64_t kTotal = 1ull << 30;
  // A local service that swallows one connection's bytes and answers with their count.
  int sink_port = 0;
  const int sink = BindLoopback(SOCK_STREAM, &sink_port);
  ::listen(sink, 4);
  // The agent also dials the service to check its health: every connection is served.
  std::atomic<bool> stop{false};
  std::thread swallow([sink, &stop] {
    std::vector<std::thread> conns;
    while (!stop) {
      pollfd p{sink, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(sink, nullptr, nullptr);
      if (c < 0) continue;
      conns.emplace_back([c] {
        std::vector<char> b(1 << 16);
        std::uint64_t total = 0;
        ssize_t n;
        // Stops at the expected total without waiting for the end of the stream, because the
        // sender keeps its side open to read the answer. A health check closes without sending
        // that much, so recv returns 0 and ends the loop.
        while (total < kTotal && (n = ::recv(c, b.data(), b.size(), 0)) > 0) {
          total += static_cast<std::uint64_t>(n);
        }
        const std::string answer = std::to_string(total);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      });
    }
    for (auto& t : conns) t.join();
  });

  const int base = net::PortRangeStart();
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_TCP_PORTS", std::to_string(base) + "-" + std::to_string(base + 4)}};
  RelayProcess relay(opts);
  TempDir home;
  // The sanitizer's quarantine holds freed memory back from reuse on purpose; with it the agent's
  // memory would grow with every buffer it frees.
  auto agent =
      RawRoute(home, relay, "tcp", sink_port, {}, {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  const int port = AnnouncedPort(*agent);
  ASSERT_GE(port, base) << agent->out() << agent->err();

  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // Measured after the agent has started and the connection is open, so the cost of starting up
  // isn't counted as growth.
  const long before = RssKiB(agent->pid());
  std::atomic<bool> sending{true};
  // Starts at the first measurement, so the difference can't be negative. The limit checked at the
  // end is 32 × 1024 KiB = 32 MiB, a thirty-second of the data sent; an agent that buffered the
  // stream would go far beyond it.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (sending) {
      // The sampler is the only thread that writes peak while it runs, so reading the old value
      // and storing the new one separately loses nothing.
      peak = std::max(peak.load(), RssKiB(agent->pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::vector<char> chunk(1 << 20, 'g');
  std::uint64_t sent = 0;
  while (sent < kTotal) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // A failed send ends the loop without a message. The comparison of sent with kTotal below
    // reports it, after the threads have been joined.
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  std::string answer;
  char b[64];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) answer.append(b, static_cast<std::size_t>(n));
  // Sampling goes on until the answer has been read, so data still on its way through the agent
  // after the last send is covered too.
  sending = false;
  sampler.join();
  ::close(fd);
  stop = true;
  swallow.join();
  ::close(sink);

  EXPECT_EQ(sent, kTotal);
  EXPECT_EQ(answer, std::to_string(kTotal));
  // The agent holds a few stream windows and copy buffers, never the stream: a gigabyte passes
  // with its memory all but unchanged.
  EXPECT_LT(peak.load() - before, 32 * 1024) << "KiB before " << before << ", peak " << peak;
}

TEST(RelayEdgeTest, PortRangeSettingsAndExhaustion) {
  Echo echo;
  const int only = net::PortRangeStart();
  RelayProcess::Options opts;
  // The range holds a single port, so the first route uses it up and has to get exactly that
  // number.
  opts.env = {{"ZOLMER_TCP_PORTS", std::to_string(only) + "-" + std::to_string(only)}};
  RelayProcess relay(opts);
  TempDir a, b;
  auto first = RawRoute(a, relay, "tcp", echo.tcp_port());
  EXPECT_EQ(AnnouncedPort(*first), only);
  // The first agent is still running here and holds the port, so the relay has nothing left to
  // give. The refusal is looked for in the relay's log.
  auto second = RawRoute(b, relay, "tcp", echo.tcp_port() + 0, {});
  EXPECT_TRUE(relay.process().WaitForStderr(": no free public TCP port available", 20s))
      << relay.process().err();

  RelayProcess::Options bad;
  // A single number isn't a range. The relay reports it and starts with its default range, where a
  // broken certificate key stops it.
  bad.env = {{"ZOLMER_TCP_PORTS", "5000"}};
  RelayProcess fallback(bad);
  EXPECT_NE(fallback.process().err().find(
                "relay: invalid ZOLMER_TCP_PORTS, using 10000-10049: expected min-max"),
            std::string::npos)
      << fallback.process().err();
}

TEST(RelayEdgeTest, TheDashboardListsTunnelsBehindItsCredentials) {
  http::TestServer origin(
      [](http::Request&, http::ResponseWriter& w) -> net::Task<void> { co_await w.Write("ok"); });
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_DASH_USER", "admin"}, {"ZOLMER_DASH_PASS", "pw"}};
  RelayProcess relay(opts);
  // Without credentials the answer must carry the WWW-Authenticate challenge along with the 401,
  // since that is what makes a browser ask for a login.
  std::string r = Get(relay.admin_port(), "127.0.0.1", "/api/tunnels");
  EXPECT_EQ(StatusOf(r), 401);
  EXPECT_EQ(HeaderOf(r, "WWW-Authenticate"), "Basic realm=\"zolmer\"");
  EXPECT_EQ(BodyOfResponse(r), "unauthorized\n");
  const std::string auth = "Authorization: Basic YWRtaW46cHc=\r\n";  // admin:pw
  r = Get(relay.admin_port(), "127.0.0.1", "/api/tunnels", auth);
  // With no tunnels the body is an empty array and not null, so a page can loop over it without a
  // special case.
  EXPECT_EQ(BodyOfResponse(r), "[]\n");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(StatusOf(Get(relay.admin_port(), "127.0.0.1", "/other", auth)), 404);

  auto agent = StartAgent(relay, {"dash-demo=" + origin.address()});
  // This one request is what the list below counts as "requests":1. Another request through the
  // tunnel before that check would change the number.
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "dash-demo.localhost", "/")), 200);
  r = Get(relay.admin_port(), "127.0.0.1", "/api/tunnels", auth);
  const std::string body = BodyOfResponse(r);
  EXPECT_TRUE(body.starts_with("[{\"name\":\"dash-demo\",\"target\":\"" + origin.address() +
                               "\",\"remote\":\"127.0.0.1:"))
      << body;
  EXPECT_NE(body.find(",\"requests\":1,\"bytesToService\":"), std::string::npos) << body;
  EXPECT_NE(body.find("\"lastActivity\":\""), std::string::npos);

  // The page renders in a real browser and shows the tunnel.
  const char* chromium = "/usr/bin/chromium";
  // Skips only the browser part; the checks of the API have already run by now, and a failure
  // among them is still reported.
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // A second relay without credentials, because the browser is started with a bare URL and nobody
  // is there to fill in a login.
  RelayProcess::Options open;
  RelayProcess plain(open);
  auto agent2 = StartAgent(plain, {"dash-demo=" + origin.address()});
  TempDir profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.admin_port()) + "/";
  // The DOM is dumped after up to 4 seconds of virtual time, which lets the page's scripts run
  // first. That is what makes the tunnel's address a test of the rendered page and not just of the
  // HTML sent.
  const RunResult dom = Shell(std::string(chromium) +
                                  " --headless --no-sandbox --disable-gpu --disable-quic "
                                  "--no-first-run --disable-background-networking "
                                  "--disable-component-update --disable-sync --user-data-dir=" +
                                  profile.path().string() +
                                  " --virtual-time-budget=4000 --dump-dom " + url + " 2>/dev/null",
                              60s);
  EXPECT_NE(dom.out.find("https://dash-demo.localhost"), std::string::npos)
      << dom.out.substr(0, 500);
  const RunResult shot = Shell(std::string(chromium) +
                                   " --headless --no-sandbox --disable-gpu --disable-quic "
                                   "--no-first-run --disable-background-networking "
                                   "--disable-component-update --disable-sync --user-data-dir=" +
                                   profile.path().string() +
                                   " --virtual-time-budget=4000 "
                                   "--screenshot=" +
                                   (profile / "shot.png") + " " + url + " 2>/dev/null",
                               60s);
  std::ifstream png(profile / "shot.png", std::ios::binary);
  // Filled with zeros, so if the browser wrote no file the read leaves them in place and the
  // comparison with the PNG signature fails.
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic, 4), "\x89PNG");
}

}  // namespace
}  // namespace zolmer::testing
