/*
 * Reserves public port numbers and carries raw TCP and UDP traffic between them and the agent's
 * session. PortAlloc binds the sockets into a RawPort, and ServeTCP or ServeUDP then works on
 * them. A TCP connection gets one session stream, while the UDP clients of a route are told apart
 * by address, each with a stream and a ReadReplies coroutine for the way back. On both paths the
 * route line must be written to a stream ahead of any payload. The UDP coroutines share one
 * UdpRoute, whose mutex guards the session map.
 */
#include "relay/ports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "mux/session.h"
#include "net/accept_loop.h"
#include "net/pipe.h"
#include "proto/datagram.h"
#include "relay/counting_stream.h"
#include "relay/registry.h"
#include "relay/relay.h"

namespace zolmer::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxUdpSessions = 4096;
constexpr auto kUdpIdle = 90s;

std::int64_t NowNanos(const Relay& relay) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(relay.Now().time_since_epoch())
      .count();
}

// A tunnel without an account, or a relay without a guard, counts as not blocked; otherwise the
// guard is asked anew on each call.
net::Task<bool> Blocked(Relay& relay, const Tunnel& t) {
  if (t.account_id.empty() || !relay.account_guard()) co_return false;
  GuardAnswer g = co_await relay.account_guard()(t.account_id);
  co_return g.blocked;
}

}  // namespace

// Empty or blank text yields the default range rather than an error. Blanks around either number
// are dropped, so " 10000 - 10049 " gives min 10000 and max 10049.
base::Result<PortRange> ParseTCPPortRange(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return PortRange{};
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return base::Fail("expected min-max");
  auto lo = base::Atoi(base::TrimSpace(text.substr(0, dash)));
  auto hi = base::Atoi(base::TrimSpace(text.substr(dash + 1)));
  if (!lo || !hi || *lo < 1 || *hi > 65535 || *hi < *lo) {
    return base::Fail("ports must be an ascending range within 1-65535");
  }
  // Both ends belong to the range, hence the added 1: 1-1000 holds 1000 ports and passes, 1-1001
  // is refused.
  if (*hi - *lo + 1 > 1000) return base::Fail("range may contain at most 1000 ports");
  return PortRange{static_cast<int>(*lo), static_cast<int>(*hi)};
}

PortRange ConfiguredTCPPortRange() {
  auto r = ParseTCPPortRange(base::Getenv("ZOLMER_TCP_PORTS"));
  if (!r) {
    base::Logf("relay: invalid ZOLMER_TCP_PORTS, using 10000-10049: {}", r.error().message());
    return PortRange{};
  }
  return *r;
}

// Returns without waiting for the sockets to be closed. The posted handler holds its own copies of
// ln and pc, so they last until it runs even if this RawPort is gone by then.
void RawPort::Close() {
  // The sockets belong to the serving tasks' strand; they are closed there.
  asio::post(strand, [ln = ln, pc = pc] {
    if (ln) ln->Close();
    if (pc) pc->Close();
  });
}

// Tries ports from the lowest up and skips those that are taken or cannot be bound. mu_ is held
// throughout, binding included, so two callers cannot pick the same number.
base::Result<std::shared_ptr<RawPort>> PortAlloc::Reserve(const asio::any_io_executor& executor,
                                                          bool tcp, bool udp) {
  if (!tcp && !udp) return base::Fail("no protocol requested for a public port");
  std::lock_guard lock(mu_);
  for (int port = range_.min; port <= range_.max; ++port) {
    if (used_.contains(port)) continue;
    auto raw = std::make_shared<RawPort>();
    raw->port = port;
    raw->strand = asio::make_strand(executor);
    const std::string address = ":" + std::to_string(port);
    if (tcp) {
      auto ln = net::ListenTCP(raw->strand, address);
      if (!ln) continue;  // held by someone else
      raw->ln = std::move(*ln);
    }
    if (udp) {
      auto pc = net::ListenUDP(raw->strand, address);
      if (!pc) {
        // With both protocols asked for, they must share one number: if 10000 binds for TCP but
        // not for UDP, its listener is closed and 10001 is tried.
        if (raw->ln) raw->ln->Close();
        continue;
      }
      raw->pc = std::move(*pc);
    }
    used_.insert(port);
    return raw;
  }
  return base::Fail("no free public TCP port available");
}

void PortAlloc::Free(int port) {
  std::lock_guard lock(mu_);
  used_.erase(port);
}

net::Task<void> ServeTCP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                         std::shared_ptr<RawPort> raw) {
  // The target is the agent's own text.
  base::Logf("relay: TCP tunnel {} on :{} -> {} (agent {})", base::Quote(tunnel->route),
             tunnel->pub_port, base::Quote(tunnel->target), tunnel->remote);
  auto ln = raw->ln;
  const net::AcceptLoopOptions loop{
      .log =
          [route = tunnel->route](const base::Error& e, base::Duration) {
            base::Logf("relay: TCP tunnel {} accept: {}", base::Quote(route), e.message());
          },
  };
  const net::ServeAccepted serve = [&relay, tunnel](std::unique_ptr<net::Stream> conn,
                                                    const asio::any_io_executor& where) {
    asio::co_spawn(where, BridgeTCP(relay, tunnel, std::move(conn)), asio::detached);
  };
  (void)co_await net::AcceptLoop(*ln, loop, serve);
}

net::Task<void> BridgeTCP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                          std::unique_ptr<net::Stream> conn) {
  Registry& registry = relay.registry();
  // Declared ahead of slot and counted so that it is destroyed after them: on each way out the
  // client's connection is closed once those two, where they exist, are gone.
  struct CloseOnExit {
    net::Stream& s;
    ~CloseOnExit() { s.Close(); }
  } closer{*conn};
  if (tunnel->SessionClosed()) co_return;
  if (co_await Blocked(relay, *tunnel)) co_return;
  auto release = relay.AcquireIngress();
  if (!release) {
    relay.telemetry().AdmissionDecision("tcp_connection_shed");
    co_return;
  }
  struct Slot {
    std::function<void()> release;
    ~Slot() { release(); }
  } slot{std::move(*release)};
  relay.telemetry().AdmissionDecision("tcp_connection_admitted");
  auto stream = co_await tunnel->session->Open();
  if (!stream) co_return;
  // Tells the other end which route the stream is for. It goes out before counted wraps the
  // stream, so these bytes stay out of its counting.
  if (auto w = co_await (*stream)->Write(tunnel->route + "\n"); !w) {
    (*stream)->Close();
    co_return;
  }
  tunnel->requests.fetch_add(1, std::memory_order_relaxed);
  tunnel->Touch(relay.Now());
  CountingStream counted(std::move(*stream), tunnel, registry.AcctMeter(tunnel->account_id),
                         relay.telemetry());
  co_await net::Pipe(*conn, counted);
}

namespace {

// One public UDP client of a route.
struct UdpSession {
  std::unique_ptr<mux::Stream> stream;
  std::atomic<std::int64_t> last_seen{0};
  std::atomic<bool> closed{false};
  net::UdpPeer peer;
  // ReadReplies, the sweeper and ServeUDP may each close the session; the exchange lets only the
  // first call reach the stream.
  void Close() {
    if (!closed.exchange(true)) stream->Close();
  }
};

struct UdpRoute {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UdpSession>> sessions;
  std::atomic<bool> stopped{false};
};

// Carries the agent's answers for one client back through the route's socket.
net::Task<void> ReadReplies(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                            std::shared_ptr<net::UdpSocket> pc, std::shared_ptr<UdpRoute> route,
                            std::shared_ptr<UdpSession> s, std::string key) {
  Registry& registry = relay.registry();
  auto meter = registry.AcctMeter(tunnel->account_id);
  while (true) {
    auto d = co_await proto::ReadDatagram(*s->stream);
    if (!d) break;
    s->last_seen = NowNanos(relay);
    auto sent = co_await pc->SendTo(*d, s->peer);
    if (!sent) break;
    tunnel->bytes_from_service.fetch_add(d->size(), std::memory_order_relaxed);
    if (meter) meter->fetch_add(d->size(), std::memory_order_relaxed);
    tunnel->Touch(relay.Now());
  }
  s->Close();
  std::lock_guard lock(route->mu);
  // The sweeper may have removed s and the same client may have opened a new session under this
  // key; comparing pointers keeps the new one in the map.
  if (auto it = route->sessions.find(key); it != route->sessions.end() && it->second == s) {
    route->sessions.erase(it);
  }
}

// Gives null when the tunnel is closed or blocked or the stream fails; the caller then drops the
// datagram, and the client's next one tries again.
net::Task<std::shared_ptr<UdpSession>> OpenUDPSession(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                                                      const net::UdpPeer& peer) {
  if (tunnel->SessionClosed()) co_return nullptr;
  if (co_await Blocked(relay, *tunnel)) co_return nullptr;
  auto stream = co_await tunnel->session->Open();
  if (!stream) co_return nullptr;
  if (auto w = co_await (*stream)->Write("udp:" + tunnel->route + "\n"); !w) {
    (*stream)->Close();
    co_return nullptr;
  }
  relay.telemetry().AdmissionDecision("udp_session_admitted");
  auto s = std::make_shared<UdpSession>();
  s->stream = std::move(*stream);
  s->peer = peer;
  s->last_seen = NowNanos(relay);
  co_return s;
}

// Looks at stopped only between waits, so it may go on for about one sweep interval after ServeUDP
// ends, and relay must last that long.
net::Task<void> SweepIdle(Relay& relay, std::shared_ptr<UdpRoute> route) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!route->stopped) {
    timer.expires_after(relay.udp_sweep_every());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // With the clock at 200 s the cutoff is 110 s: a session last seen at 109 s is closed, one at
    // 110 s stays. An idle session can thus last past 90 s, until the next sweep.
    const std::int64_t cutoff =
        NowNanos(relay) - std::chrono::duration_cast<std::chrono::nanoseconds>(kUdpIdle).count();
    std::lock_guard lock(route->mu);
    for (auto it = route->sessions.begin(); it != route->sessions.end();) {
      if (it->second->last_seen.load() < cutoff) {
        it->second->Close();
        it = route->sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

// Handles one datagram at a time: opening a stream or writing to one holds up the other clients of
// the route, and lets a single buf serve them all.
net::Task<void> ServeUDP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                         std::shared_ptr<RawPort> raw) {
  Registry& registry = relay.registry();
  // The target is the agent's own text.
  base::Logf("relay: UDP tunnel {} on :{} -> {} (agent {})", base::Quote(tunnel->route),
             tunnel->pub_port, base::Quote(tunnel->target), tunnel->remote);
  auto route = std::make_shared<UdpRoute>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, SweepIdle(relay, route), asio::detached);
  auto pc = raw->pc;
  auto meter = registry.AcctMeter(tunnel->account_id);
  // One byte more than a frame carries. An IPv6 client may send up to 65527 bytes: a datagram
  // longer than a frame is cut to the buffer, and the extra byte shows it, so that it is dropped
  // whole rather than passed on short.
  std::vector<char> buf(proto::kMaxDatagram + 1);
  while (true) {
    net::UdpPeer peer;
    auto n = co_await pc->ReceiveFrom(buf, peer);
    if (!n) break;
    if (*n == 0) continue;  // an empty datagram is not forwarded
    if (*n > proto::kMaxDatagram) continue;
    std::shared_ptr<UdpSession> s;
    {
      std::lock_guard lock(route->mu);
      if (auto it = route->sessions.find(peer.text); it != route->sessions.end()) s = it->second;
    }
    // The size is checked and the entry added under separate locks, because the mutex must not be
    // held across the co_await in between. The bound still holds: this loop alone adds sessions,
    // the other coroutines just remove them.
    if (!s) {
      bool full;
      {
        std::lock_guard lock(route->mu);
        full = route->sessions.size() >= kMaxUdpSessions;
      }
      if (full) {
        relay.telemetry().AdmissionDecision("udp_session_shed");
        continue;
      }
      s = co_await OpenUDPSession(relay, tunnel, peer);
      if (!s) continue;
      {
        std::lock_guard lock(route->mu);
        route->sessions[peer.text] = s;
      }
      // On this strand too: every use of the route's socket stays on one strand.
      asio::co_spawn(executor, ReadReplies(relay, tunnel, pc, route, s, peer.text), asio::detached);
    }
    s->last_seen = NowNanos(relay);
    auto wrote = co_await proto::WriteDatagram(*s->stream, std::span<const char>(buf.data(), *n));
    if (!wrote) {
      s->Close();
      continue;
    }
    tunnel->requests.fetch_add(1, std::memory_order_relaxed);
    tunnel->bytes_to_service.fetch_add(*n, std::memory_order_relaxed);
    if (meter) meter->fetch_add(*n, std::memory_order_relaxed);
    tunnel->Touch(relay.Now());
  }
  // Readers that end later find their entries gone and leave the map alone; stopped lets the
  // sweeper leave its loop.
  std::lock_guard lock(route->mu);
  for (auto& [key, s] : route->sessions) s->Close();
  route->sessions.clear();
  route->stopped = true;
}

}  // namespace zolmer::relay
