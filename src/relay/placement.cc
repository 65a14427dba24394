/*
 * Picks the executor a public connection is served on by looking at its first request.
 * ServePublicConn reads once, HeadHost finds a host in those bytes, and the registry resolves it
 * to a tunnel whose session names the executor; without a host or a live session the current
 * executor stays. MoveTCP then carries the connection over together with the bytes already read,
 * and the server starts there.
 */
#include "relay/placement.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strings.h"
#include "http/server.h"
#include "mux/session.h"
#include "net/copy_buffer.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "relay/registry.h"
#include "relay/relay.h"

namespace zolmer::relay {

namespace asio = boost::asio;

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The authority of an absolute-form request target ("http://host:port/path"), if it is one.
std::optional<std::string_view> TargetAuthority(std::string_view request_line) {
  const auto sp = request_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view target = request_line.substr(sp + 1);
  // With no second space, find gives npos and the rest of the line is kept.
  target = target.substr(0, target.find(' '));
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.substr(0, 1) == "/") return std::nullopt;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return authority;
}

}  // namespace

std::optional<std::string_view> HeadHost(std::string_view head) {
  auto eol = head.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  if (auto authority = TargetAuthority(head.substr(0, eol))) return authority;
  std::optional<std::string_view> host;
  std::size_t pos = eol + 1;
  while ((eol = head.find('\n', pos)) != std::string_view::npos) {
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFoldASCII(line.substr(0, colon), "host")) continue;
    // Scanning goes on after the first match just to catch a second one.
    if (host) return std::nullopt;
    host = TrimBlanks(line.substr(colon + 1));
  }
  if (host && host->empty()) return std::nullopt;
  return host;
}

net::Task<void> ServePublicConn(Relay& relay, std::shared_ptr<http::Server> server,
                                std::unique_ptr<net::Stream> conn) {
  net::CopyBuffer buf(kFirstBytes);
  auto n = co_await net::WithTimeout(kFirstBytesTimeout, conn->ReadSome(buf));
  if (!n) {
    conn->Close();
    co_return;
  }
  std::string ahead(buf.data(), *n);
  asio::any_io_executor where = co_await asio::this_coro::executor;
  if (auto host = HeadHost(ahead)) {
    // host may be used only until ahead is moved into MoveTCP below, since it is a view into that
    // string.
    const Registry::Resolved resolved = co_await relay.registry().Resolve(std::string(*host));
    if (resolved.tunnel && !resolved.tunnel->SessionClosed()) {
      if (auto ex = resolved.tunnel->session->Executor()) where = std::move(ex);
    }
  }
  auto moved = net::MoveTCP(std::move(conn), where, std::move(ahead));
  if (!moved) co_return;
  // The serving coroutine is detached, so this one ends without waiting for the connection to
  // finish.
  asio::co_spawn(where, server->ServeConn(std::move(*moved)), asio::detached);
}

}  // namespace zolmer::relay
