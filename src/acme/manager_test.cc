#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "acme/testing.h"
#include "base/clock.h"
#include "net/run.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "net/tls.h"

using namespace std::chrono_literals;

namespace zolmer::acme {
namespace {

namespace asio = boost::asio;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "acme-manager-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A TLS port on loopback that uses a manager's context the way the relay's production port does:
// each connection on a strand of its own, a handshake with a time limit; a challenge connection is
// closed at once, any other gets "ok". A server with a give-up condition abandons handshakes in
// progress once it holds.
class Server {
 public:
  explicit Server(std::function<bool()> give_up = nullptr)
      : give_up_(std::move(give_up)), work_(io_.get_executor()) {
    listener_ = net::ListenTCP(io_.get_executor(), "127.0.0.1:0").value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    listener_->Close();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const {
    const std::string a = listener_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  void Serve(std::shared_ptr<net::TlsContext> ctx) {
    asio::co_spawn(io_, Accept(std::move(ctx)), asio::detached);
  }

 private:
  using Tls = base::Result<std::unique_ptr<net::TlsStream>>;

  net::Task<void> Accept(std::shared_ptr<net::TlsContext> ctx) {
    while (true) {
      auto conn = co_await listener_->Accept();
      if (!conn) co_return;
      asio::co_spawn(asio::make_strand(io_), Handle(std::move(*conn), ctx, give_up_),
                     asio::detached);
    }
  }

  static net::Task<Tls> GiveUpWhen(std::function<bool()> cond) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cond()) {
      timer.expires_after(5ms);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    co_return base::Fail("gave up");
  }

  static net::Task<Tls> Handshake(std::unique_ptr<net::Stream> raw,
                                  std::shared_ptr<net::TlsContext> ctx,
                                  std::function<bool()> give_up) {
    if (!give_up) co_return co_await net::TlsServer(std::move(raw), std::move(ctx));
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (net::TlsServer(std::move(raw), std::move(ctx)) || GiveUpWhen(give_up));
    co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
  }

  static net::Task<void> Handle(std::unique_ptr<net::Stream> raw,
                                std::shared_ptr<net::TlsContext> ctx,
                                std::function<bool()> give_up) {
    // Far above the relay's limit: an order under a loaded test machine may take a while.
    auto tls = co_await net::WithTimeout(90s, Handshake(std::move(raw), std::move(ctx), give_up));
    if (!tls) co_return;
    if ((*tls)->AlpnProtocol() == kChallengeAlpn) {
      (*tls)->Close();
      co_return;
    }
    (void)co_await (*tls)->Write(std::string("ok"));
    (void)co_await (*tls)->CloseWrite();
  }

  std::function<bool()> give_up_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<net::Listener> listener_;
  std::vector<std::thread> threads_;
};

struct Handshake {
  std::string error;   // "" on success
  std::string serial;  // of the certificate the server presented
  std::string alpn;
};

// A client handshake for server_name; with root_pem the chain must lead to it, else the
// certificate goes unchecked.
net::Task<Handshake> Connect(int port, std::string server_name, std::string root_pem,
                             std::vector<std::string> alpn) {
  Handshake h;
  auto raw = co_await net::DialTCP("127.0.0.1:" + std::to_string(port));
  if (!raw) {
    h.error = raw.error().message();
    co_return h;
  }
  net::TlsClientConfig config{.alpn = std::move(alpn)};
  if (root_pem.empty()) {
    config.insecure_skip_verify = true;
  } else {
    config.ca_pem = root_pem;
  }
  auto ctx = net::TlsContext::NewClient(config).value();
  auto tls = co_await net::WithTimeout(90s, net::TlsClient(std::move(*raw), ctx, server_name));
  if (!tls) {
    h.error = tls.error().message();
    co_return h;
  }
  h.alpn = (*tls)->AlpnProtocol();
  X509* peer = SSL_get1_peer_certificate((*tls)->native());
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
  char* hex = BN_bn2hex(bn);
  h.serial = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(peer);
  char buf[8];
  auto n = co_await (*tls)->ReadSome(buf);
  if (h.alpn != kChallengeAlpn && std::string(buf, n.value_or(0)) != "ok") h.error = "no ok";
  co_return h;
}

net::Task<void> ConnectInto(int port, std::string root_pem, Handshake* out, int* done) {
  std::vector<std::string> alpn{"http/1.1"};
  Handshake h = co_await Connect(port, "new.example.test", std::move(root_pem), std::move(alpn));
  *out = std::move(h);
  ++*done;
}

Handshake Hello(int port, const std::string& name, const std::string& root_pem = "",
                std::vector<std::string> alpn = {"http/1.1"}) {
  return net::RunSync(Connect(port, name, root_pem, std::move(alpn)));
}

ManagerOptions Options(const std::string& dir, const Pebble* pebble) {
  ManagerOptions o;
  o.directory_url = pebble != nullptr ? pebble->DirectoryUrl() : "https://127.0.0.1:1/dir";
  o.ca_file = pebble != nullptr ? pebble->CaFile() : "";
  o.email = "ops@zolmer.test";
  o.storage_dir = dir;
  o.host_policy = AllowBaseDomain("example.test");
  o.order_timeout = 80s;
  o.poll_min = 20ms;
  o.poll_max = 500ms;
  return o;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

#define START_PEBBLE(var, port)   \
  auto var = Pebble::Start(port); \
  if (!var) GTEST_SKIP() << "pebble is not installed";

// The whole life of one certificate: ordered at the first handshake, served again from memory,
// kept on disk privately, and loaded from there by the next manager.
TEST(ManagerTest, IssuesOnFirstHandshakeThenReusesAndReloads) {
  TempDir tmp;
  Server server;
  START_PEBBLE(pebble, server.Port());
  const std::string root = pebble->RootPem();
  std::string first_serial, storage_dir;
  {
    auto manager = Manager::New(Options(tmp.path, pebble.get())).value();
    server.Serve(manager->NewServerContext(MergeAlpn({"zolmer-ctl"})).value());
    auto first = Hello(server.Port(), "App.Example.Test", root);
    ASSERT_EQ(first.error, "") << pebble->Logs();
    EXPECT_EQ(first.alpn, "http/1.1");
    auto second = Hello(server.Port(), "app.example.test", root);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.serial, first.serial);
    // Agents get the same certificate and their own protocol.
    auto agent = Hello(server.Port(), "app.example.test", root, {"zolmer-ctl"});
    EXPECT_EQ(agent.serial, first.serial);
    EXPECT_EQ(agent.alpn, "zolmer-ctl");
    const auto stats = manager->Stats();
    EXPECT_EQ(stats.orders, 1u);
    EXPECT_EQ(stats.issued, 1u);
    first_serial = first.serial;
    storage_dir = manager->StorageDir();
  }
  EXPECT_EQ(Mode(tmp.path), 0700u);
  EXPECT_EQ(Mode(storage_dir), 0700u);
  EXPECT_EQ(Mode(storage_dir + "/app.example.test.pem"), 0600u);
  EXPECT_EQ(Mode(storage_dir + "/account.key"), 0600u);

  Server restarted;
  auto manager = Manager::New(Options(tmp.path, pebble.get())).value();
  restarted.Serve(manager->NewServerContext(MergeAlpn({"zolmer-ctl"})).value());
  auto again = Hello(restarted.Port(), "app.example.test", root);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.serial, first_serial);
  EXPECT_EQ(manager->Stats().loaded, 1u);
  EXPECT_EQ(manager->Stats().orders, 0u);
}

TEST(ManagerTest, ConcurrentFirstHandshakesShareOneOrder) {
  TempDir tmp;
  Server server;
  START_PEBBLE(pebble, server.Port());
  const std::string root = pebble->RootPem();
  auto manager = Manager::New(Options(tmp.path, pebble.get())).value();
  server.Serve(manager->NewServerContext(MergeAlpn({"zolmer-ctl"})).value());
  constexpr int kClients = 8;
  std::vector<Handshake> results(kClients);
  net::RunTest([&](asio::any_io_executor ex) -> net::Task<void> {
    int done = 0;
    for (int i = 0; i < kClients; ++i) {
      asio::co_spawn(ex, ConnectInto(server.Port(), root, &results[i], &done), asio::detached);
    }
    while (done < kClients) co_await asio::post(ex, asio::use_awaitable);
  });
  for (const auto& r : results) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.serial, results[0].serial);
  }
  if (HasFailure()) ADD_FAILURE() << pebble->Logs();
  EXPECT_EQ(manager->Stats().orders, 1u);
  EXPECT_EQ(manager->Stats().issued, 1u);
}

// A handshake that runs out of time while its order is in progress fails on its own; the order
// goes on and serves the handshakes after it.
TEST(ManagerTest, HandshakeGivingUpLeavesTheOrderRunning) {
  TempDir tmp;
  // The CA checks challenges at the patient port; the impatient one shares its context.
  Server patient;
  std::unique_ptr<Manager> manager;
  // Gives up on a handshake as soon as it waits for an order.
  Server impatient([&] { return manager->Stats().orders > 0; });
  START_PEBBLE(pebble, patient.Port());
  const std::string root = pebble->RootPem();
  manager = Manager::New(Options(tmp.path, pebble.get())).value();
  auto ctx = manager->NewServerContext(MergeAlpn({})).value();
  patient.Serve(ctx);
  impatient.Serve(ctx);
  EXPECT_NE(Hello(impatient.Port(), "slow.example.test", root).error, "");
  for (int i = 0; i < 9000 && manager->Stats().issued < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Hello(patient.Port(), "slow.example.test", root).error, "") << pebble->Logs();
  EXPECT_EQ(manager->Stats().orders, 1u);
}

// Stopping the manager ends an order that hangs at the CA, and the handshake waiting for it.
TEST(ManagerTest, StoppingEndsAHangingOrder) {
  TempDir tmp;
  // A CA that accepts connections and never answers.
  asio::io_context io;
  auto silent = net::ListenTCP(io.get_executor(), "127.0.0.1:0").value();
  auto options = Options(tmp.path, nullptr);
  options.directory_url = "https://" + silent->Address() + "/dir";
  auto manager = Manager::New(options).value();
  Server server;
  server.Serve(manager->NewServerContext(MergeAlpn({})).value());
  Handshake result;
  std::thread client([&] { result = Hello(server.Port(), "hang.example.test"); });
  for (int i = 0; i < 9000 && manager->Stats().orders < 1; ++i) std::this_thread::sleep_for(10ms);
  manager.reset();
  client.join();
  EXPECT_EQ(result.error, "tls: tlsv1 alert internal error");
}

// A name whose challenge the CA cannot reach fails its order; handshakes for it then fail at
// once without a new order until the back-off has passed.
TEST(ManagerTest, FailedOrderIsNotRetriedBeforeTheBackoff) {
  TempDir tmp;
  Server server;
  START_PEBBLE(pebble, server.Port());
  const std::string root = pebble->RootPem();
  pebble->SetAddress("bad.example.test", "127.0.0.2");
  base::FakeClock clock(base::Now());
  auto options = Options(tmp.path, pebble.get());
  options.clock = clock.AsClock();
  options.failure_backoff = 10min;
  auto manager = Manager::New(options).value();
  server.Serve(manager->NewServerContext(MergeAlpn({"zolmer-ctl"})).value());

  EXPECT_NE(Hello(server.Port(), "bad.example.test", root).error, "");
  EXPECT_EQ(manager->Stats().orders, 1u);
  EXPECT_EQ(manager->Stats().failures, 1u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Hello(server.Port(), "bad.example.test", root).error, "");
  clock.Advance(9min);
  EXPECT_NE(Hello(server.Port(), "bad.example.test", root).error, "");
  EXPECT_EQ(manager->Stats().orders, 1u);
  // Other names are not held back.
  EXPECT_EQ(Hello(server.Port(), "good.example.test", root).error, "");
  EXPECT_EQ(manager->Stats().orders, 2u);

  // Once the back-off has passed, a handshake orders again, and now succeeds.
  pebble->SetAddress("bad.example.test", "");
  clock.Advance(2min);
  EXPECT_EQ(Hello(server.Port(), "bad.example.test", root).error, "") << pebble->Logs();
  EXPECT_EQ(manager->Stats().orders, 3u);
  EXPECT_EQ(manager->Stats().failures, 1u);
}

// Renewal runs in the background while the current certificate serves on, and replaces it
// in memory and on disk.
TEST(ManagerTest, RenewsADueCertificate) {
  TempDir tmp;
  Server server;
  START_PEBBLE(pebble, server.Port());
  const std::string root = pebble->RootPem();
  base::FakeClock clock(base::Now());
  auto options = Options(tmp.path, pebble.get());
  options.clock = clock.AsClock();
  auto manager = Manager::New(options).value();
  server.Serve(manager->NewServerContext(MergeAlpn({})).value());
  auto first = Hello(server.Port(), "r.example.test", root);
  ASSERT_EQ(first.error, "");
  manager->RenewDue();
  EXPECT_EQ(manager->Stats().orders, 1u);

  // Pebble's certificates last 1826 days; ten days before the end, renewal is due.
  clock.Advance(std::chrono::hours(1816 * 24));
  manager->RenewDue();
  EXPECT_EQ(manager->Stats().orders, 2u);
  for (int i = 0; i < 9000 && manager->Stats().issued < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(manager->Stats().issued, 2u) << pebble->Logs();
  // Back to the present, where the new certificate is far from due.
  clock.Set(base::Now());
  auto renewed = Hello(server.Port(), "r.example.test", root);
  ASSERT_EQ(renewed.error, "");
  EXPECT_NE(renewed.serial, first.serial);
  EXPECT_EQ(manager->Stats().orders, 2u);

  auto reloaded = Manager::New(options).value();
  Server other;
  other.Serve(reloaded->NewServerContext(MergeAlpn({})).value());
  EXPECT_EQ(Hello(other.Port(), "r.example.test", root).serial, renewed.serial);
}

// Handshakes that can get no certificate fail without an order: names outside the base domain,
// no server name, and challenge handshakes without a challenge in progress.
TEST(ManagerTest, RefusedHandshakesMakeNoOrder) {
  TempDir tmp;
  Server server;
  auto manager = Manager::New(Options(tmp.path, nullptr)).value();
  server.Serve(manager->NewServerContext(MergeAlpn({"zolmer-ctl"})).value());
  for (std::string name : {"other.test", "example.testx", "127.0.0.1", "a_b.example.test"}) {
    EXPECT_EQ(Hello(server.Port(), name).error, "tls: tlsv1 unrecognized name") << name;
  }
  EXPECT_EQ(Hello(server.Port(), "a.example.test", "", {"acme-tls/1"}).error,
            "tls: tlsv1 unrecognized name");
  EXPECT_EQ(manager->Stats().orders, 0u);
}

// New names share one budget of orders, so a flood of made-up names under the base domain
// cannot make the relay hammer the CA; each name that failed also waits out its own back-off.
TEST(ManagerTest, NewOrdersAreLimitedAcrossNames) {
  TempDir tmp;
  Server server;
  base::FakeClock clock(base::Now());
  // Nothing answers at this CA, so every order fails quickly.
  auto options = Options(tmp.path, nullptr);
  options.clock = clock.AsClock();
  options.new_order_burst = 2;
  options.new_order_interval = 1h;
  auto manager = Manager::New(options).value();
  server.Serve(manager->NewServerContext(MergeAlpn({})).value());
  for (std::string name : {"n1.example.test", "n2.example.test", "n3.example.test"}) {
    EXPECT_EQ(Hello(server.Port(), name).error, "tls: tlsv1 alert internal error") << name;
  }
  auto stats = manager->Stats();
  EXPECT_EQ(stats.orders, 2u);
  EXPECT_EQ(stats.failures, 2u);
  EXPECT_EQ(stats.throttled, 1u);
  clock.Advance(30min);
  EXPECT_NE(Hello(server.Port(), "n4.example.test").error, "");
  EXPECT_EQ(manager->Stats().orders, 2u);
  clock.Advance(30min);
  EXPECT_NE(Hello(server.Port(), "n4.example.test").error, "");
  EXPECT_EQ(manager->Stats().orders, 3u);
}

TEST(ManagerTest, Settings) {
  TempDir tmp;
  auto options = Options(tmp.path, nullptr);
  options.host_policy = nullptr;
  EXPECT_EQ(Manager::New(options).error().message(), "acme: a host policy is required");
  options = Options(tmp.path, nullptr);
  options.directory_url = "http://ca.test/dir";
  EXPECT_EQ(Manager::New(options).error().message(),
            "acme: the directory URL must be https: http://ca.test/dir");
  options = Options(tmp.path, nullptr);
  options.ca_file = tmp.path + "/missing.pem";
  EXPECT_FALSE(Manager::New(options).has_value());
  auto manager = Manager::New(Options(tmp.path, nullptr)).value();
  EXPECT_EQ(manager->NewServerContext({"zolmer-ctl", "http/1.1"}).error().message(),
            "acme: the protocols of the TLS server must include acme-tls/1");
  // A damaged account key is reported, not replaced.
  std::filesystem::path key = std::filesystem::path(manager->StorageDir()) / "account.key";
  manager.reset();
  std::ofstream(key) << "damaged";
  EXPECT_FALSE(Manager::New(Options(tmp.path, nullptr)).has_value());

  setenv("ZOLMER_ACME_DIRECTORY", "https://ca.test/directory", 1);
  setenv("ZOLMER_ACME_CA_FILE", "/ca.pem", 1);
  setenv("ZOLMER_ACME_DIR", "/var/lib/acme", 1);
  auto env = OptionsFromEnvironment("Example.Test", "ops@example.test");
  EXPECT_EQ(env.directory_url, "https://ca.test/directory");
  EXPECT_EQ(env.ca_file, "/ca.pem");
  EXPECT_EQ(env.storage_dir, "/var/lib/acme");
  EXPECT_EQ(env.email, "ops@example.test");
  EXPECT_TRUE(env.host_policy("a.example.test").has_value());
  EXPECT_FALSE(env.host_policy("a.example.org").has_value());
  unsetenv("ZOLMER_ACME_DIRECTORY");
  unsetenv("ZOLMER_ACME_CA_FILE");
  unsetenv("ZOLMER_ACME_DIR");
  EXPECT_EQ(OptionsFromEnvironment("x.test", "").directory_url, kLetsEncryptDirectory);
}

}  // namespace
}  // namespace zolmer::acme
