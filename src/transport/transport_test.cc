/*
 * Drives the transport dialers against real sockets on the loopback address and checks both ends:
 * what the caller gets back, and what the relay side saw. Most connecting tests start a Relay, run
 * its ServeOne as a detached coroutine, dial it, send one message round through Echo, close the
 * stream and then wait for the relay's done flag. Only after that flag do they read the names,
 * protocols and request details the relay recorded. The other tests need no answering relay: they
 * check name lookup, URL building, proxy settings and the time limit through returned values and
 * exact error texts.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <fstream>

#include "base/quote.h"
#include "net/beast_stream.h"
#include "net/run.h"
#include "net/testing.h"
#include "net/tls.h"
#include "net/websocket_accept.h"

using namespace std::chrono_literals;

namespace zolmer::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::RunTest;
using net::Task;

const net::TestCerts& Certs() {
  static const net::TestCerts certs = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return certs;
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Posts itself back to the executor until the flag is set, which lets the coroutine that sets it
// run in between. The flag is a plain bool held by reference, so it must outlive the wait and be
// written on the same thread.
Task<void> WaitFor(const bool& flag) {
  auto ex = co_await asio::this_coro::executor;
  while (!flag) co_await asio::post(ex, asio::use_awaitable);
}

// Echoes one connection back to itself until its end.
Task<void> Echo(net::Stream& s) {
  std::vector<char> buf(16384);
  // A failed read, which includes the end of the stream, makes n false and ends the loop. Only the
  // first *n bytes are new, so only those go back.
  while (auto n = co_await s.ReadSome(buf)) {
    if (!co_await s.Write(std::span<const char>(buf.data(), *n))) break;
  }
  s.Close();
}

// Writes a message over the stream and reads it back from an echoing relay.
Task<bool> RoundTrip(net::Stream& s) {
  const std::string msg = "hello relay";
  if (!co_await s.Write(msg)) co_return false;
  // Sized to the message's 11 bytes beforehand, since the length of the buffer tells ReadFull how
  // much to collect; a single read may return less.
  std::string got(msg.size(), '\0');
  if (!co_await net::ReadFull(s, got)) co_return false;
  co_return got == msg;
}

// A relay stand-in: a TCP listener, optionally TLS (which records the hello), optionally a
// WebSocket upgrade (which records the request), then an echo of every connection.
struct Relay {
  // Port 0 lets the system pick a free port, which Address() then reports. The protocol callback
  // captures this, so a Relay with TLS must stay where it was built as long as its context is in
  // use.
  explicit Relay(asio::any_io_executor ex, bool tls, bool websocket,
                 std::vector<std::string> protocols = {"zolmer-ctl", "wobal-ctl", "http/1.1"})
      : listener(net::ListenTCP(ex, "127.0.0.1:0").value()), tls(tls), websocket(websocket) {
    if (tls) {
      context = net::TlsContext::NewServer(
                    {.cert_chain_pem = Certs().cert_pem,
                     .key_pem = Certs().key_pem,
                     .select_alpn = [this, protocols](std::span<const std::string_view> offer)
                         -> std::optional<std::string> {
                       // The offer consists of views, so it is copied into owned strings that can
                       // still be read after the handshake.
                       offered.assign(offer.begin(), offer.end());
                       // The relay's order decides, not the client's: the outer loop runs over its
                       // own list. An offer of "zolmer-ctl" and "wobal-ctl" gives "zolmer-ctl"; an
                       // offer of "http/1.1" alone gets as far as the third entry.
                       for (const auto& p : protocols) {
                         for (auto o : offer) {
                           if (o == p) return p;
                         }
                       }
                       return std::nullopt;
                     }})
                    .value();
    }
  }
  std::string Address() const { return listener->Address(); }
  std::string Port() const { return PortOf(Address()); }

  // Takes one connection and puts the layers on in wire order, TLS first and WebSocket second,
  // with s always owning the outermost stream. Once a connection is accepted, each way out sets
  // done, so a test waiting on it also moves on after a failed handshake. The Relay must outlive
  // this coroutine.
  Task<void> ServeOne() {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    std::unique_ptr<net::Stream> s = std::move(*conn);
    if (tls) {
      auto t = co_await net::TlsServer(std::move(s), context);
      if (!t) {
        error = t.error().message();
        done = true;
        co_return;
      }
      // Both are read before the move below takes the stream out of t.
      sni = (*t)->ServerName();
      alpn = (*t)->AlpnProtocol();
      s = std::move(*t);
    }
    if (websocket) {
      auto ex = co_await asio::this_coro::executor;
      // The reader only borrows *s, so s has to keep the stream until the request has been read.
      net::BeastStream reader(ex, *s);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(reader, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        done = true;
        co_return;
      }
      target = std::string(req.target());
      host = std::string(req[http::field::host]);
      // The read may have taken bytes past the end of the request into buffer. They are handed on,
      // so that frames sent early are not lost.
      auto ws =
          co_await net::WebSocketAccept(std::move(s), req, beast::buffers_to_string(buffer.data()));
      if (!ws) {
        done = true;
        co_return;
      }
      s = std::move(*ws);
    }
    // Returns only when the client's stream ends or fails, so a test must close its side before it
    // waits for done.
    co_await Echo(*s);
    done = true;
  }

  std::unique_ptr<net::Listener> listener;
  bool tls;
  bool websocket;
  std::shared_ptr<net::TlsContext> context;
  std::vector<std::string> offered;
  std::string sni, alpn, target, host, error;
  bool done = false;
};

TEST(DialTest, TransportNames) {
  const Options opt;
  // Dial only picks and builds a dialer, so a host that does not exist will do here.
  for (const char* name : {"tcp", "tls", "ws", "wss"}) {
    EXPECT_TRUE(Dial(name, "relay.example:443", opt).has_value()) << name;
  }
  for (const char* name : {"TCP", "Tls", "", "udp", "wss "}) {
    auto d = Dial(name, "relay.example:443", opt);
    ASSERT_FALSE(d.has_value()) << name;
    EXPECT_EQ(d.error().message(), "unknown transport " + base::Quote(name));
  }
  for (std::string name : {"reality", "amnezia"}) {
    auto d = Dial(name, "relay.example:443", opt);
    ASSERT_FALSE(d.has_value()) << name;
    EXPECT_EQ(d.error().message(),
              name +
                  ": transport not built in-process — use a sing-box pipe with -via; see "
                  "docs/REALITY.md");
    // The error carries the name as a prefix, yet still matches kNotBuiltIn, so callers can test
    // for it without comparing texts.
    EXPECT_TRUE(d.error().Is(kNotBuiltIn));
  }
}

TEST(ListenTest, OnlyTcpHasAStandaloneListener) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto l = Listen(ex, "tcp", "127.0.0.1:0");
    CO_ASSERT_TRUE(l.has_value());
    auto d = Dial("tcp", (*l)->Address(), Options{});
    // A named local, because the coroutine reaches l through the lambda object, which must still
    // exist when the coroutine runs.
    auto accepted = [&]() -> Task<void> {
      auto conn = co_await (*l)->Accept();
      if (conn) co_await Echo(**conn);
    };
    asio::co_spawn(ex, accepted(), asio::detached);
    auto s = co_await (*d)->Dial();
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(co_await RoundTrip(**s));
    (*s)->Close();
    (*l)->Close();
  });
  // This context is never run: a refused name returns before the executor is used.
  asio::io_context io;
  for (const char* name : {"tls", "ws", "TCP", ""}) {
    auto l = Listen(io.get_executor(), name, "127.0.0.1:0");
    ASSERT_FALSE(l.has_value()) << name;
    EXPECT_EQ(l.error().message(),
              "transport " + base::Quote(name) +
                  " has no standalone listener; use the relay's -listen / -behind-proxy / "
                  "-reality mode");
  }
}

TEST(ControlURLTest, Forms) {
  // Slashes are stripped before the control path is looked for, so ".../control/" is recognised
  // and not extended. The match is on the exact ending, which is why ".../controls" gets the path
  // appended.
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example:8443/", "wss://relay.example:8443/__zolmer/control"},
      {"relay.example", "wss://relay.example/__zolmer/control"},
      {"ws://relay.example:7000", "ws://relay.example:7000/__zolmer/control"},
      {"wss://relay.example/base//", "wss://relay.example/base/__zolmer/control"},
      {"[::1]:9000", "wss://[::1]:9000/__zolmer/control"},
      // An address that names the control path already keeps it once.
      {"ws://127.0.0.1:8080/__zolmer/control", "ws://127.0.0.1:8080/__zolmer/control"},
      {"wss://relay.example/__zolmer/control/", "wss://relay.example/__zolmer/control"},
      {"relay.example/__wobal/control", "wss://relay.example/__wobal/control"},
      {"wss://relay.example/__zolmer/controls",
       "wss://relay.example/__zolmer/controls/__zolmer/control"},
  };
  for (const auto& [address, url] : cases) EXPECT_EQ(ControlURL(address), url) << address;
}

// The via setting is checked when the dialer connects, for both transports that use it.
TEST(ViaTest, ErrorsAtConnectTime) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1080", R"(-via must be socks5://host:port, got "http://127.0.0.1:1080")"},
      {"socks4://127.0.0.1:1080",
       R"(-via must be socks5://host:port, got "socks4://127.0.0.1:1080")"},
      {"localhost:1080", R"(-via must be socks5://host:port, got "localhost:1080")"},
      {"127.0.0.1:1080",
       R"(bad -via "127.0.0.1:1080": parse "127.0.0.1:1080": first path segment in URL cannot contain colon)"},
      {"socks5://[::1", R"(bad -via "socks5://[::1": parse "socks5://[::1": missing ']' in host)"},
      {"socks5://h:port",
       R"(bad -via "socks5://h:port": parse "socks5://h:port": invalid port ":port" after host)"},
  };
  for (const char* name : {"tcp", "tls"}) {
    for (const auto& [via, want] : cases) {
      SCOPED_TRACE(std::string(name) + " " + via);
      // Succeeds even with a bad via, which is only stored at this point. Nothing has to listen on
      // port 9, because the proxy text is checked before any connection is made.
      auto d = Dial(name, "127.0.0.1:9", Options{.via = via});
      ASSERT_TRUE(d.has_value());
      auto s = net::RunSync((*d)->Dial());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), want);
    }
  }
}

// Through a real SOCKS5 proxy (microsocks), by address and by name, with the scheme in any case.
TEST(ViaTest, ThroughMicrosocks) {
  const std::string microsocks = net::FindProgram("microsocks");
  if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed";
  std::unique_ptr<net::ChildProcess> proc;
  std::string proxy;
  // Another process may take the free port before microsocks binds it, so up to five ports are
  // tried. proxy stays empty until a listener answers, and that ends the loop.
  for (int attempt = 0; attempt < 5 && proxy.empty(); ++attempt) {
    std::string address = "127.0.0.1:" + std::to_string(net::FreePort());
    proc = std::make_unique<net::ChildProcess>();
    ASSERT_TRUE(proc->Start({microsocks, "-i", "127.0.0.1", "-p", PortOf(address)}));
    if (net::WaitForListener(address)) proxy = address;
  }
  ASSERT_FALSE(proxy.empty());
  struct Case {
    std::string name, host;
  };
  const Case dials[] = {{"tcp", "127.0.0.1"}, {"tcp", "localhost"}, {"tls", "localhost"}};
  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    Relay plain(ex, false, false);
    Relay tls(ex, true, false);
    for (const auto& c : dials) {
      Relay* relay = c.name == "tls" ? &tls : &plain;
      // The plain relay serves two of the cases. Without the reset, the second wait would see the
      // first case's flag and return at once.
      relay->done = false;
      asio::co_spawn(ex, relay->ServeOne(), asio::detached);
      const std::string what = c.name + " " + c.host;
      auto d = Dial(c.name, c.host + ":" + relay->Port(),
                    Options{.insecure = true, .via = "SOCKS5://" + proxy});
      auto s = co_await (*d)->Dial();
      CO_ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(co_await RoundTrip(**s)) << what;
      (*s)->Close();
      co_await WaitFor(relay->done);
    }
    // The name comes from the relay's address and not from the proxy's, which is 127.0.0.1.
    EXPECT_EQ(tls.sni, "localhost");
  });
}

TEST(TlsTransportTest, NameAndProtocolsTheRelaySees) {
  struct Case {
    std::string host;  // of the address
    std::string server_name;
    std::string sni;  // what the relay sees
  };
  const Case cases[] = {
      {"localhost", "", "localhost"},
      {"localhost", "relay.example", "relay.example"},
      {"127.0.0.1", "", ""},  // an address is never sent as a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.server_name);
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      Relay relay(ex, true, false);
      asio::co_spawn(ex, relay.ServeOne(), asio::detached);
      auto d = Dial("tls", c.host + ":" + relay.Port(),
                    Options{.insecure = true, .server_name = c.server_name});
      auto s = co_await (*d)->Dial();
      CO_ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(co_await RoundTrip(**s));
      (*s)->Close();
      co_await WaitFor(relay.done);
      EXPECT_EQ(relay.sni, c.sni);
      // Stops the test here if the count is wrong, since the next lines index both entries.
      CO_ASSERT_EQ(relay.offered.size(), 2u);
      EXPECT_EQ(relay.offered[0], "zolmer-ctl");
      EXPECT_EQ(relay.offered[1], "wobal-ctl");
      EXPECT_EQ(relay.alpn, "zolmer-ctl");
    });
  }
}

// Without Insecure the relay's certificate must check out against the system's trust, which
// here is the test CA given through SSL_CERT_FILE, and against the name presented.
TEST(TlsTransportTest, CertificateVerification) {
  struct Case {
    const char* host;
    const char* server_name;
    bool trust_test_ca;
    // Null means the dial must succeed.
    const char* error;
  };
  // The hostname mismatch can show only with the test CA trusted; otherwise the chain fails first,
  // as in the first case.
  const Case cases[] = {
      {"localhost", "", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"localhost", "", true, nullptr},
      {"127.0.0.1", "", true, nullptr},
      {"localhost", "relay.example", true, "tls: failed to verify certificate: hostname mismatch"},
  };
  const std::string path = net::WriteTempFile(Certs().ca_pem);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.server_name);
    if (c.trust_test_ca) {
      // Set before the dial, because a dialer makes its TLS context on first use. Each case builds
      // a new dialer and so gets its own trust setting.
      setenv("SSL_CERT_FILE", path.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      Relay relay(ex, true, false);
      asio::co_spawn(ex, relay.ServeOne(), asio::detached);
      auto d = Dial("tls", std::string(c.host) + ":" + relay.Port(),
                    Options{.server_name = c.server_name});
      auto s = co_await (*d)->Dial();
      if (c.error == nullptr) {
        CO_ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(co_await RoundTrip(**s));
        (*s)->Close();
      } else {
        CO_ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.error);
      }
      co_await WaitFor(relay.done);
    });
  }
  // The environment belongs to the whole process, and the WebSocket test below counts on the test
  // CA not being trusted.
  unsetenv("SSL_CERT_FILE");
  unlink(path.c_str());
}

// The WebSocket transports reach the control path; wss presents the URL's host whatever the
// server name option says, and offers HTTP/1.1.
TEST(WsTransportTest, DialsTheControlPath) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    Relay plain(ex, false, true);
    asio::co_spawn(ex, plain.ServeOne(), asio::detached);
    auto d = Dial("ws", "ws://127.0.0.1:" + plain.Port() + "/", Options{});
    auto s = co_await (*d)->Dial();
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(co_await RoundTrip(**s));
    (*s)->Close();
    co_await WaitFor(plain.done);
    EXPECT_EQ(plain.target, "/__zolmer/control");
    EXPECT_EQ(plain.host, "127.0.0.1:" + plain.Port());

    Relay secure(ex, true, true);
    asio::co_spawn(ex, secure.ServeOne(), asio::detached);
    auto w = Dial("wss", "localhost:" + secure.Port(),
                  Options{.insecure = true, .server_name = "ignored.example"});
    auto t = co_await (*w)->Dial();
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(co_await RoundTrip(**t));
    (*t)->Close();
    co_await WaitFor(secure.done);
    EXPECT_EQ(secure.target, "/__zolmer/control");
    EXPECT_EQ(secure.sni, "localhost");
    // With insecure set, the dialer offers only "http/1.1", so the relay passes over the two
    // control protocols ahead of it in its list.
    EXPECT_EQ(secure.alpn, "http/1.1");

    // Without Insecure the certificate is checked (the test CA is not trusted here).
    Relay untrusted(ex, true, true);
    asio::co_spawn(ex, untrusted.ServeOne(), asio::detached);
    auto v = Dial("wss", "localhost:" + untrusted.Port(), Options{});
    auto u = co_await (*v)->Dial();
    CO_ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(),
              "tls: failed to verify certificate: unable to get local issuer certificate");
    co_await WaitFor(untrusted.done);
  });
}

// A relay that accepts and never answers, or a connect that is never answered, fails the dial
// after the time limit instead of holding the agent.
TEST(DialTimeoutTest, SilentRelays) {
  // SILENT and FULL stand for the addresses of the two listeners below.
  struct Case {
    std::string name, address, via;
  };
  // "tcp" is not paired with SILENT, since a bare connect succeeds without a word from the relay.
  // The last case gets stuck in the SOCKS5 exchange, and its error still names relay.example:443,
  // not the proxy.
  const Case cases[] = {
      {"tls", "SILENT", ""}, {"ws", "ws://SILENT", ""},
      {"wss", "SILENT", ""}, {"tcp", "FULL", ""},
      {"tls", "FULL", ""},   {"tcp", "relay.example:443", "socks5://SILENT"},
  };
  auto fill = [](std::string text, const std::string& silent, const std::string& full) {
    if (auto i = text.find("SILENT"); i != std::string::npos) text.replace(i, 6, silent);
    if (auto i = text.find("FULL"); i != std::string::npos) text.replace(i, 4, full);
    return text;
  };
  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    // Accepts connections and holds them without a word.
    auto silent = net::ListenTCP(ex, "127.0.0.1:0").value();
    // Keeps the accepted streams alive: dropping them would end the connections, and the dials
    // would fail early instead of timing out.
    std::vector<std::unique_ptr<net::Stream>> held;
    bool stop = false;
    auto hold = [&]() -> Task<void> {
      while (!stop) {
        auto conn = co_await silent->Accept();
        if (!conn) co_return;
        held.push_back(std::move(*conn));
      }
    };
    asio::co_spawn(ex, hold(), asio::detached);

    // A listener whose queue is full: one more connect is never answered.
    asio::ip::tcp::acceptor full(ex);
    full.open(asio::ip::tcp::v4());
    full.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // On Linux a backlog of 0 still admits one connection. filler takes that place and is never
    // accepted, so it must stay alive while the cases run.
    full.listen(0);
    const std::string full_address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
    auto filler = co_await net::DialTCP(full_address);
    CO_ASSERT_TRUE(filler.has_value());

    for (const auto& c : cases) {
      const std::string address = fill(c.address, silent->Address(), full_address);
      const std::string via = fill(c.via, silent->Address(), full_address);
      // 200ms in place of the default 15 seconds keeps the six cases to little more than a second.
      auto d = Dial(c.name, address, Options{.insecure = true, .via = via, .dial_timeout = 200ms});
      CO_ASSERT_TRUE(d.has_value());
      auto r = co_await (*d)->Dial();
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(net::kTimeout)) << r.error().message();
      std::string what = c.name == "tcp" || c.name == "tls" ? "dial " + c.name + " " + address
                                                            : "dial " + ControlURL(address);
      EXPECT_EQ(r.error().message(), what + ": connect and handshake did not finish within 200ms");
    }
    // Set before the close, so hold leaves its loop whether its pending Accept fails or still
    // delivers a connection.
    stop = true;
    silent->Close();
  });
}

}  // namespace
}  // namespace zolmer::transport
