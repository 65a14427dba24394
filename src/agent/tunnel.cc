#include "agent/tunnel.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "agent/local.h"
#include "agent/version.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/stdio.h"
#include "mux/session.h"
#include "net/io_pool.h"
#include "net/pipe.h"
#include "net/serial_executor.h"
#include "net/timeout.h"
#include "proto/datagram.h"
#include "proto/reader.h"
#include "transport/transport.h"

namespace zolmer::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kAckTimeout = 4s;
constexpr base::Duration kHeartbeatEvery = 5s;
constexpr base::Duration kLocalConnectTimeout = 10s;
constexpr base::Duration kUdpIdle = 120s;

proto::AgentInfo Describe() {
  proto::AgentInfo info;
  info.version = Version();
  info.os = "linux";
  char host[256];
  if (::gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    info.host = host;
  }
  return info;
}

net::Task<void> Sleep(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reports local health on a stream of its own every five seconds while the session lasts.
net::Task<void> SendHeartbeats(std::shared_ptr<mux::Session> session,
                               std::shared_ptr<const Targets> targets) {
  auto stream = co_await session->Open();
  if (!stream) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    proto::Heartbeat hb;
    hb.health = co_await Probe(*targets);
    auto wrote = co_await (*stream)->Write(proto::Encode(hb));
    if (!wrote) break;
    // A tick that fell due while probing is kept; the ones after it are dropped.
    next += kHeartbeatEvery;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  (*stream)->Close();
}

// Relays datagrams between a "udp:" stream and the local UDP service.
net::Task<void> PipeDatagrams(net::Stream& stream, const std::string& target) {
  auto local = co_await DialLocalUDP(target);
  if (!local) {
    base::Logf("agent: dial local udp {}: {}", target, local.error().message());
    co_return;
  }
  net::UdpConn& udp = **local;
  auto to_local = [&]() -> net::Task<void> {
    while (true) {
      auto d = co_await proto::ReadDatagram(stream);
      if (!d) break;
      auto sent = co_await udp.Send(*d);
      if (!sent) break;
    }
    udp.Close();
    stream.Close();
  };
  auto from_local = [&]() -> net::Task<void> {
    // One byte more than a frame carries: a service on an IPv6 address may answer with up to
    // 65527 bytes, and an answer cut to the buffer must be dropped whole, not passed on short.
    std::vector<char> buf(proto::kMaxDatagram + 1);
    while (true) {
      auto n = co_await net::WithTimeout(kUdpIdle, udp.Receive(buf));
      if (!n) break;
      if (*n > proto::kMaxDatagram) continue;
      auto wrote = co_await proto::WriteDatagram(stream, std::span<const char>(buf.data(), *n));
      if (!wrote) break;
    }
    udp.Close();
    stream.Close();
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (to_local() && from_local());
}

// Serves one relay-opened stream: reads its header line and connects it to the local service.
net::Task<void> PipeStream(std::unique_ptr<mux::Stream> stream,
                           std::shared_ptr<const Targets> targets,
                           std::shared_ptr<LocalDialGate> dials) {
  auto line = co_await ReadRouteName(*stream);
  if (!line) {
    stream->Close();
    co_return;
  }
  std::string name = *line;
  const bool udp = name.starts_with("udp:");
  if (udp) name.erase(0, 4);
  const auto it = targets->find(NormalName(name));
  if (it == targets->end()) {
    base::Logf("agent: no local service for route {}", base::Quote(name));
    stream->Close();
    co_return;
  }
  if (udp) {
    co_await PipeDatagrams(*stream, it->second);
    stream->Close();
    co_return;
  }
  // Past the bound on dials in flight the stream is refused at once: the relay answers its
  // request instead of queueing it behind connects that may never complete.
  if (!dials->TryAcquire()) {
    stream->Reset();
    co_return;
  }
  auto local = co_await DialLocal(it->second, kLocalConnectTimeout);
  dials->Release();
  if (!local) {
    base::Logf("agent: dial local {}: {}", it->second, local.error().message());
    stream->Close();
    co_return;
  }
  co_await net::Pipe(*stream, **local);
}

// Runs a stream's task while it counts among those its session's thread serves.
net::Task<void> CountedOnSessionThread(std::shared_ptr<std::atomic<int>> served,
                                       net::Task<void> task) {
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{*served};
  co_await std::move(task);
}

std::string RouteList(const std::vector<proto::Route>& routes) {
  std::string out;
  for (const auto& r : routes) {
    if (!out.empty()) out += ",";
    out += r.name + "=" + r.target;
  }
  return out;
}

}  // namespace

net::Task<SessionEnd> Serve(transport::Dialer& dialer, const SessionSettings& settings,
                            std::shared_ptr<const Targets> targets, const OnAck& on_ack,
                            std::shared_ptr<LocalDialGate> dials,
                            std::function<asio::any_io_executor()> stream_executor) {
  if (!dials) dials = std::make_shared<LocalDialGate>();
  auto conn = co_await dialer.Dial();
  if (!conn) co_return SessionEnd{conn.error()};
  auto executor = co_await asio::this_coro::executor;
  auto started = mux::Session::Client(executor, std::move(*conn));
  if (!started) co_return SessionEnd{started.error()};
  std::shared_ptr<mux::Session> session = *started;
  struct Closer {
    std::shared_ptr<mux::Session> s;
    ~Closer() { s->Close(); }
  } closer{session};

  auto first = co_await session->Open();
  if (!first) co_return SessionEnd{first.error()};
  const proto::Register reg = proto::NewRegister(settings.token, settings.routes, Describe());
  if (auto w = co_await (*first)->Write(proto::Encode(reg)); !w) {
    (*first)->Close();
    co_return SessionEnd{w.error()};
  }
  proto::MessageReader reader(**first);
  auto ack = co_await net::WithTimeout(kAckTimeout, reader.ReadRegisterAck());
  // An acknowledgement that does not come is no refusal: the session is served unregistered.
  if (ack) {
    if (auto valid = proto::ValidateAck(*ack); !valid) {
      (*first)->Close();
      co_return SessionEnd{valid.error(), true};
    }
    if (!ack->error.empty()) {
      const base::Error refusal = base::Error::New(base::TerminalSafe(ack->error));
      if (ack->retryable) on_ack(*ack);
      (*first)->Close();
      co_return SessionEnd{refusal, !ack->retryable};
    }
    on_ack(*ack);
  }
  (*first)->Close();
  base::Logf("agent: connected, publishing {} route(s): {}", settings.routes.size(),
             RouteList(settings.routes));

  // A stream is served where the session runs, and its local connection is made there too: a
  // frame that arrives completes the local write it carries, and a local read hands its bytes to
  // the session's writer, on the session's own thread, with no hand-off between threads. That
  // thread then does all of the agent's work, so past kSessionThreadStreams streams at once it
  // would be the agent's limit (a thousand clients through one route): each further stream is
  // served on the next thread of the pool, handing its frames over, and stays there.
  asio::any_io_executor where = session->Executor();
  if (!where) where = net::SerialExecutor(executor);
  asio::co_spawn(where, SendHeartbeats(session, targets), asio::detached);
  auto on_session_thread = std::make_shared<std::atomic<int>>(0);
  while (true) {
    auto stream = co_await session->Accept();
    if (!stream) co_return SessionEnd{stream.error()};
    auto task = PipeStream(std::move(*stream), targets, dials);
    if (stream_executor &&
        on_session_thread->load(std::memory_order_relaxed) >= kSessionThreadStreams) {
      asio::co_spawn(stream_executor(), std::move(task), asio::detached);
      continue;
    }
    on_session_thread->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(where, CountedOnSessionThread(on_session_thread, std::move(task)),
                   asio::detached);
  }
}

net::Task<int> RunLoop(SessionSettings settings, LoopHooks hooks) {
  auto targets = std::make_shared<const Targets>(BuildTargets(settings.routes));
  // One bound for the agent, whichever of its sessions a dial came from.
  auto dials = std::make_shared<LocalDialGate>();
  std::vector<std::string> candidates = RelayCandidates(settings.relay);
  if (candidates.empty()) {
    base::LogLine("zolmer: no relay endpoint configured");
    co_return 1;
  }
  std::string joined;
  for (const auto& c : candidates) joined += (joined.empty() ? "" : ", ") + c;
  hooks.out("\n  zolmer: connecting to " + joined + " \u2026\n");

  bool announced = false;
  bool accepted = false;
  base::Duration retry_after{0};
  const OnAck on_ack = [&](const proto::RegisterAck& ack) {
    std::vector<std::string> hints = ack.relay_hints;
    if (hints.size() > kMaxHintsPerAck) hints.resize(kMaxHintsPerAck);
    candidates = MergeRelayCandidates(std::move(candidates), hints);
    if (ack.retry_after_ms > 0) retry_after = RetryAfter(ack.retry_after_ms);
    if (ack.error.empty()) {
      accepted = true;
      if (!announced) {
        announced = true;
        hooks.out(AnnounceText(settings, ack));
      }
    }
  };

  std::int64_t n = 0;
  for (int attempts = 0; hooks.max_attempts < 0 || attempts < hooks.max_attempts; ++attempts) {
    const std::string candidate = candidates[static_cast<std::size_t>(n) % candidates.size()];
    transport::Options opts;
    opts.server_name = settings.server_name;
    opts.via = settings.via;
    opts.insecure = settings.insecure;
    accepted = false;
    std::optional<base::Error> error;
    auto dialer = transport::Dial(settings.transport, candidate, opts);
    if (!dialer) {
      base::Logf("zolmer: relay {} unavailable ({})", base::TerminalSafe(candidate),
                 base::TerminalSafe(dialer.error().message()));
      error = dialer.error();
    } else {
      SessionEnd end =
          co_await Serve(**dialer, settings, targets, on_ack, dials, hooks.stream_executor);
      if (end.rejected) {
        hooks.out("\n  \u2717 " + end.error.message() + "\n\n");
        co_return 1;
      }
      error = end.error;
    }
    if (accepted) n = 0;
    base::Duration delay = ReconnectDelay(n, hooks.uniform());
    if (retry_after > delay) delay = retry_after;
    // A candidate may be a relay's hint: its text reaches the terminal only made safe.
    base::Logf("zolmer: link to {} down ({}); reconnecting in {}", base::TerminalSafe(candidate),
               base::TerminalSafe(error->message()), RoundedDelay(delay));
    co_await hooks.sleep(delay);
    retry_after = base::Duration{0};
    ++n;
  }
  co_return 0;
}

void Run(SessionSettings settings) {
  // Streams past the session thread's share are served on every thread of the pool, and each
  // thread would get an allocator arena of its own: memory their connections freed then stays
  // with one thread, a few KiB a connection under a thousand of them. Two arenas keep that
  // memory shared; the threads' own caches still serve most allocations without a lock.
  mallopt(M_ARENA_MAX, 2);
  net::IoPool pool;
  LoopHooks hooks;
  hooks.uniform = base::RandomUnit;
  hooks.sleep = Sleep;
  hooks.out = base::WriteStdout;
  hooks.stream_executor = [&pool] { return pool.Next(); };
  // The loop ends only with a refusal for good; its status ends the process at once, with every
  // session task still running.
  asio::co_spawn(pool.Main(), RunLoop(std::move(settings), hooks),
                 [](std::exception_ptr, int code) { ::_exit(code); });
  pool.Run();
  ::_exit(1);
}

}  // namespace zolmer::agent
