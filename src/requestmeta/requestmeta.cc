#include "requestmeta/requestmeta.h"

#include "base/env.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::requestmeta {
namespace {

// The decision stored in each request that passed the middleware.
struct Metadata {
  base::IPAddr client;
  std::string client_text;  // client.String(), made once
  std::string scheme;
  bool trusted_proxy = false;
};
const char kMetadataKey = 0;

std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ' ' || list[i] == '\t' || list[i] == ',' || list[i] == ';' ||
        list[i] == '\n' || list[i] == '\r') {
      auto piece = base::TrimSpace(list.substr(start, i - start));
      if (!piece.empty()) out.push_back(piece);
      start = i + 1;
    }
  }
  return out;
}

base::Result<base::IPPrefix> ParsePrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    // An entry with a slash is meant as a prefix: its error is the prefix parser's, which names
    // the bad length or address, not the address parser's complaint about the slash.
    auto p = base::IPPrefix::Parse(text);
    if (!p) {
      return base::Fail(base::Error::Wrap(
          "invalid trusted proxy " + base::Quote(text) + ": " + p.error().message(), p.error()));
    }
    return *p;
  }
  auto addr = base::IPAddr::Parse(text);
  if (!addr) {
    return base::Fail(base::Error::Wrap(
        "invalid trusted proxy " + base::Quote(text) + ": " + addr.error().message(),
        addr.error()));
  }
  return base::IPPrefix::Single(*addr);
}

std::string FirstValue(std::string_view v) {
  return base::ToLowerASCII(base::TrimSpace(v.substr(0, v.find(','))));
}

// The metadata the middleware left when it could tell the client, else null.
const Metadata* ResolvedClient(const http::Request& r) {
  const auto* m = r.Value<Metadata>(&kMetadataKey);
  return m != nullptr && m->client.valid() ? m : nullptr;
}

// The connection's peer address, not valid when the remote address holds none.
base::IPAddr PeerAddr(const http::Request& r) {
  auto peer = RemoteIP(r.remote_addr);
  return peer ? *peer : base::IPAddr();
}

}  // namespace

base::Result<base::IPAddr> RemoteIP(std::string_view peer) {
  std::string_view host = peer;
  if (auto hp = base::SplitHostPort(peer)) {
    auto addr = base::IPAddr::Parse(hp->host);
    if (!addr) return base::Fail(addr.error());
    return addr->Unmap();
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  auto addr = base::IPAddr::Parse(host);
  if (!addr) return base::Fail(addr.error());
  return addr->Unmap();
}

base::Result<Resolver> Resolver::New(std::string_view list) {
  Resolver r;
  r.trusted_.push_back(base::IPPrefix::Parse("127.0.0.0/8").value());
  r.trusted_.push_back(base::IPPrefix::Parse("::1/128").value());
  for (auto entry : SplitList(list)) {
    auto p = ParsePrefix(entry);
    if (!p) return base::Fail(p.error());
    r.trusted_.push_back(p->Masked());
  }
  return r;
}

Resolver Resolver::MustFromEnvironment() {
  auto r = New(base::Getenv("ZOLMER_TRUSTED_PROXIES"));
  if (!r) base::FatalLine("ZOLMER_TRUSTED_PROXIES: " + r.error().message());
  return *r;
}

bool Resolver::Contains(const base::IPAddr& addr) const {
  const base::IPAddr a = addr.Unmap();
  for (const auto& p : trusted_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

std::optional<base::IPAddr> Resolver::ResolveForwardedFor(
    const base::IPAddr& peer, const std::vector<std::string_view>& values) const {
  if (values.empty()) return peer;
  // Walked from the right: each hop appends the address it was reached from, so an entry is
  // believed only while the hops right of it are trusted. What lies left of the first untrusted
  // address is the client's own text and is never read: garbage there must not make the client
  // pass for the proxy.
  std::optional<base::IPAddr> leftmost;
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    const std::vector<std::string_view> pieces = base::Split(*v, ",");
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      auto a = base::IPAddr::Parse(base::TrimSpace(*piece));
      if (!a) return std::nullopt;
      const base::IPAddr addr = a->Unmap();
      if (!Contains(addr)) return addr;
      leftmost = addr;
    }
  }
  return leftmost;
}

http::Handler Resolver::Middleware(http::Handler next) const {
  return [self = *this, next = std::move(next)](http::Request& r,
                                                http::ResponseWriter& w) -> net::Task<void> {
    Metadata m;
    auto peer = RemoteIP(r.remote_addr);
    const bool trusted = peer && self.Contains(*peer);
    m.scheme = r.tls ? "https" : "http";
    if (peer) m.client = *peer;
    if (trusted) {
      const std::string proto = FirstValue(r.header.Get("X-Forwarded-Proto"));
      if (proto == "http" || proto == "https") m.scheme = proto;
      if (auto client = self.ResolveForwardedFor(*peer, r.header.Values("X-Forwarded-For"))) {
        m.client = *client;
      }
    }
    if (m.client.valid()) m.client_text = m.client.String();
    // One pass over the fields for every forwarding name; the names added are canonical as
    // written.
    r.header.DelIf([](const std::string& name) {
      constexpr std::string_view kPrefix = "x-forwarded-";
      return base::EqualFoldASCII(name, "Forwarded") || base::EqualFoldASCII(name, "X-Real-Ip") ||
             (name.size() >= kPrefix.size() &&
              base::EqualFoldASCII(std::string_view(name).substr(0, kPrefix.size()), kPrefix));
    });
    if (trusted) {
      if (m.client.valid()) {
        r.header.AddCanonical("X-Forwarded-For", m.client_text);
        r.header.AddCanonical("X-Real-Ip", m.client_text);
      }
      r.header.AddCanonical("X-Forwarded-Proto", m.scheme);
      r.header.AddCanonical("X-Forwarded-Host", r.host);
    }
    m.trusted_proxy = trusted;
    r.SetValue(&kMetadataKey, std::move(m));
    co_await next(r, w);
  };
}

std::string ClientIP(const http::Request& r) {
  if (const Metadata* m = ResolvedClient(r)) return m->client_text;
  const base::IPAddr peer = PeerAddr(r);
  return peer.valid() ? peer.String() : std::string();
}

base::IPAddr ClientAddr(const http::Request& r) {
  if (const Metadata* m = ResolvedClient(r)) return m->client;
  return PeerAddr(r);
}

std::string Scheme(const http::Request& r) {
  if (const auto* m = r.Value<Metadata>(&kMetadataKey)) return m->scheme;
  return r.tls ? "https" : "http";
}

bool IsHTTPS(const http::Request& r) { return Scheme(r) == "https"; }

}  // namespace zolmer::requestmeta
