#include "transport/transport.h"

#include <mutex>

#include "base/hostport.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/socks5.h"
#include "net/timeout.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace zolmer::transport {

const base::Error kNotBuiltIn = base::Error::New(
    "transport not built in-process — use a sing-box pipe with -via; see docs/REALITY.md");

namespace {

using StreamResult = base::Result<std::unique_ptr<net::Stream>>;

// The application protocols an agent offers a relay's TLS port, in this order.
const std::vector<std::string> kAgentProtocols = {"zolmer-ctl", "wobal-ctl"};

// The proxy address ("host:port") of a via text, or the error the dialer reports.
base::Result<std::string> SocksProxy(std::string_view via) {
  auto url = base::ParseURL(via);
  if (!url) {
    return base::Fail(base::Error::Wrap(
        "bad -via " + base::Quote(via) + ": " + url.error().message(), url.error()));
  }
  // The parser keeps schemes in lower case, so "SOCKS5://" is accepted as well. User
  // information in the URL is not used.
  if (url->scheme != "socks5") {
    return base::Fail("-via must be socks5://host:port, got " + base::Quote(via));
  }
  return url->host;
}

// A TCP connection to address, directly or through the SOCKS5 proxy of via.
net::Task<StreamResult> DialRaw(std::string address, std::string via) {
  if (via.empty()) co_return co_await net::DialTCP(address);
  auto proxy = SocksProxy(via);
  if (!proxy) co_return base::Fail(proxy.error());
  co_return co_await net::DialSocks5(*proxy, address);
}

// Runs one dial under the time limit of the options. Without it, a relay that accepts and never
// answers (or a route that drops every packet) would hold the agent for ever.
net::Task<StreamResult> Bounded(base::Duration limit, std::string what,
                                net::Task<StreamResult> dial) {
  auto result = co_await net::WithTimeout(limit, std::move(dial));
  if (!result && result.error() == net::kTimeout) {
    co_return base::Fail(base::Error::Wrap(
        what + ": connect and handshake did not finish within " + base::FormatDuration(limit),
        net::kTimeout));
  }
  co_return result;
}

base::Duration Limit(const Options& options) {
  return options.dial_timeout > base::Duration::zero() ? options.dial_timeout : kDefaultDialTimeout;
}

class TcpDialer final : public Dialer {
 public:
  TcpDialer(std::string addr, std::string via, base::Duration limit)
      : addr_(std::move(addr)), via_(std::move(via)), limit_(limit) {}

  net::Task<StreamResult> Dial() const override {
    // Named locals: g++ 12 mishandles temporaries that live across a co_await.
    std::string what = "dial tcp " + addr_;
    auto dial = DialRaw(addr_, via_);
    co_return co_await Bounded(limit_, std::move(what), std::move(dial));
  }

 private:
  std::string addr_;
  std::string via_;
  base::Duration limit_;
};

class TlsDialer final : public Dialer {
 public:
  TlsDialer(std::string addr, Options opt) : addr_(std::move(addr)), opt_(std::move(opt)) {}

  net::Task<StreamResult> Dial() const override {
    std::string what = "dial tls " + addr_;
    auto dial = DialOnce();
    co_return co_await Bounded(Limit(opt_), std::move(what), std::move(dial));
  }

 private:
  net::Task<StreamResult> DialOnce() const {
    auto context = Context();
    if (!context) co_return base::Fail(context.error());
    auto raw = co_await DialRaw(addr_, opt_.via);
    if (!raw) co_return base::Fail(raw.error());
    std::string name = opt_.server_name;
    if (name.empty()) {
      if (auto hp = base::SplitHostPort(addr_)) name = hp->host;
    }
    // TlsClient closes the raw connection when the handshake fails.
    auto tls = co_await net::TlsClient(std::move(*raw), *context, name);
    if (!tls) co_return base::Fail(tls.error());
    co_return std::unique_ptr<net::Stream>(std::move(*tls));
  }

  // The TLS settings, made on first use and shared by every connection of this dialer.
  base::Result<std::shared_ptr<net::TlsContext>> Context() const {
    std::lock_guard lock(mu_);
    if (!context_) {
      auto made = net::TlsContext::NewClient(
          {.alpn = kAgentProtocols, .insecure_skip_verify = opt_.insecure});
      if (!made) return base::Fail(made.error());
      context_ = std::move(*made);
    }
    return context_;
  }

  std::string addr_;
  Options opt_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<net::TlsContext> context_;
};

// Dials the relay's WebSocket control path. The server name and the proxy of the options are not
// used: a wss URL presents its own host, and the connection goes out directly.
class WsDialer final : public Dialer {
 public:
  WsDialer(std::string url, Options opt) : url_(std::move(url)), opt_(std::move(opt)) {}

  net::Task<StreamResult> Dial() const override {
    std::string what = "dial " + url_;
    auto dial = DialOnce();
    co_return co_await Bounded(Limit(opt_), std::move(what), std::move(dial));
  }

 private:
  net::Task<StreamResult> DialOnce() const {
    net::WebSocketDialConfig config;
    config.read_limit = net::kWebSocketReadLimit;
    if (opt_.insecure) {
      auto context = InsecureContext();
      if (!context) co_return base::Fail(context.error());
      config.tls = *context;
    }
    co_return co_await net::DialWebSocket(url_, config);
  }

  base::Result<std::shared_ptr<net::TlsContext>> InsecureContext() const {
    std::lock_guard lock(mu_);
    if (!insecure_) {
      auto made = net::TlsContext::NewClient({.alpn = {"http/1.1"}, .insecure_skip_verify = true});
      if (!made) return base::Fail(made.error());
      insecure_ = std::move(*made);
    }
    return insecure_;
  }

  std::string url_;
  Options opt_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<net::TlsContext> insecure_;
};

}  // namespace

std::string ControlURL(std::string_view address) {
  std::string url = address.find("://") != std::string_view::npos ? std::string(address)
                                                                  : "wss://" + std::string(address);
  while (url.ends_with('/')) url.pop_back();
  // The behind-proxy relay logs its control URL whole, and users paste it as it is.
  if (url.ends_with("/__zolmer/control") || url.ends_with("/__wobal/control")) return url;
  return url + "/__zolmer/control";
}

base::Result<std::unique_ptr<Dialer>> Dial(std::string_view name, std::string_view address,
                                           const Options& options) {
  if (name == "tcp") {
    return std::make_unique<TcpDialer>(std::string(address), options.via, Limit(options));
  }
  if (name == "tls") return std::make_unique<TlsDialer>(std::string(address), options);
  if (name == "ws" || name == "wss") {
    return std::make_unique<WsDialer>(ControlURL(address), options);
  }
  if (name == "reality" || name == "amnezia") {
    return base::Fail(base::Error::Prefix(name, kNotBuiltIn));
  }
  return base::Fail("unknown transport " + base::Quote(name));
}

base::Result<std::unique_ptr<Listener>> Listen(const boost::asio::any_io_executor& executor,
                                               std::string_view name, std::string_view address) {
  if (name == "tcp") return net::ListenTCP(executor, address);
  return base::Fail("transport " + base::Quote(name) +
                    " has no standalone listener; use the relay's -listen / -behind-proxy / "
                    "-reality mode");
}

}  // namespace zolmer::transport
