// agent_bench: the agent alone, as a relay sees it. How many streams per second the agent accepts
// and connects to a local service, the CPU time it spends on each, and how much memory each open
// stream costs it.
//
// The relay side runs in this process (the relay's own registration code on a yamux server
// session), the agent is the real executable (ZOLMER_BIN, or `zolmer` next to this program's build
// tree), and the local service is an in-process echo server.
//
// Usage: agent_bench [seconds of the rate phase] [streams held open in the memory phase]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "net/io_pool.h"
#include "net/tcp.h"
#include "relay/hooks.h"
#include "relay/registry.h"
#include "relay/relay.h"
#include "relay/session.h"

namespace {

using namespace zolmer;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kRoute[] = "bench";

std::string ZolmerBin(const char* self) {
  if (const char* env = std::getenv("ZOLMER_BIN"); env && *env) return env;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + "../src/cmd/zolmer/zolmer";
}

// The CPU time the process has used so far (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, start after its closing parenthesis:
  // utime and stime are the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

net::Task<void> Echo(std::unique_ptr<net::Stream> conn) {
  char buf[4096];
  while (true) {
    auto n = co_await conn->ReadSome(buf);
    if (!n) break;
    if (!co_await conn->Write(std::span<const char>(buf, *n))) break;
  }
  conn->Close();
}

net::Task<void> ServeEcho(net::Listener& l, net::IoPool& pool) {
  while (true) {
    auto c = co_await l.Accept();
    if (!c) co_return;
    asio::co_spawn(pool.Next(), Echo(std::move(*c)), asio::detached);
  }
}

net::Task<void> AcceptAgent(relay::Relay& relay, net::Listener& l) {
  auto conn = co_await l.Accept();
  if (!conn) co_return;
  const std::string remote = (*conn)->RemoteAddress();
  auto session = mux::Session::Server(co_await asio::this_coro::executor, std::move(*conn));
  if (!session) co_return;
  co_await relay::Register(relay, *session, remote);
}

// Opens one stream to the route, sends a byte and waits for its echo: the agent has then read the
// route, dialled the local service and piped a byte both ways.
net::Task<base::Result<std::unique_ptr<mux::Stream>>> OpenOne(mux::Session& sess) {
  auto s = co_await sess.Open();
  if (!s) co_return base::Fail(s.error());
  std::string hello = std::string(kRoute) + "\nx";
  if (auto w = co_await (*s)->Write(hello); !w) co_return base::Fail(w.error());
  char c;
  if (auto r = co_await net::ReadFull(**s, std::span(&c, 1)); !r) co_return base::Fail(r.error());
  co_return std::move(*s);
}

net::Task<void> RateWorker(mux::Session& sess, std::chrono::steady_clock::time_point until,
                           std::atomic<long>& done, std::atomic<long>& failed) {
  while (std::chrono::steady_clock::now() < until) {
    auto s = co_await OpenOne(sess);
    if (!s) {
      failed.fetch_add(1);
      continue;
    }
    (*s)->Close();
    done.fetch_add(1);
  }
}

template <typename T>
T Await(net::IoPool& pool, net::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(pool.Next(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(v));
  });
  return f.get();
}

net::Task<bool> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int hold = argc > 2 ? std::atoi(argv[2]) : 1000;
  constexpr int kWorkers = 32;
  ::signal(SIGPIPE, SIG_IGN);

  // The relay outlives the I/O threads and the tasks left on them.
  net::IoPool* io = nullptr;
  relay::Relay relay({.base_domain = "bench.test",
                      .authorizer = std::make_shared<relay::SharedToken>("bench-token"),
                      .executors = [&io] { return io->Next(); }});
  net::IoPool pool(4);
  io = &pool;
  std::thread runner([&] { pool.Run(); });

  auto echo = net::ListenTCP(pool.Next(), "127.0.0.1:0");
  auto control = net::ListenTCP(pool.Next(), "127.0.0.1:0");
  if (!echo || !control) {
    std::fprintf(stderr, "agent_bench: listen failed\n");
    return 1;
  }
  asio::co_spawn(pool.Next(), ServeEcho(**echo, pool), asio::detached);
  asio::co_spawn(pool.Next(), AcceptAgent(relay, **control), asio::detached);

  const std::string bin = ZolmerBin(argv[0]);
  const std::string local = (*echo)->Address();
  const std::string port = local.substr(local.rfind(':') + 1);
  const pid_t agent = ::fork();
  if (agent == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string route = std::string(kRoute) + "=" + port;
    ::execl(bin.c_str(), bin.c_str(), "agent", "-relay", (*control)->Address().c_str(), "-token",
            "bench-token", "-route", route.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  std::shared_ptr<relay::Tunnel> tunnel;
  for (int i = 0; i < 200 && !tunnel; ++i) {
    std::this_thread::sleep_for(50ms);
    tunnel = relay.registry().Lookup(kRoute);
  }
  int status = 0;
  if (!tunnel) {
    std::fprintf(stderr, "agent_bench: the agent (%s) did not register\n", bin.c_str());
    ::kill(agent, SIGKILL);
    ::waitpid(agent, &status, 0);
    pool.Stop();
    runner.join();
    return 1;
  }
  mux::Session& sess = *tunnel->session;

  // Rate: streams opened, connected through to the local service, and closed.
  std::atomic<long> done{0}, failed{0};
  const double cpu_before = CpuSeconds(agent);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::async(std::launch::async, [&] {
      Await(pool,
            [](mux::Session& s, auto u, std::atomic<long>& d,
               std::atomic<long>& f) -> net::Task<bool> {
              co_await RateWorker(s, u, d, f);
              co_return true;
            }(sess, until, done, failed));
    }));
  }
  for (auto& w : workers) w.get();
  std::fflush(stdout);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "streams/s accepted and connected to the local service: %.0f (%ld in %.1f s, %ld "
      "failed, %d at a time)\n",
      static_cast<double>(done.load()) / elapsed, done.load(), elapsed, failed.load(), kWorkers);
  // Load on the machine moves the rate more than the agent's own cost per stream.
  std::printf(
      "agent CPU per 10k streams: %.3f s\n",
      (CpuSeconds(agent) - cpu_before) * 1e4 / static_cast<double>(std::max(1L, done.load())));

  // Memory: streams held open, each with its local connection.
  Await(pool, Sleep(500ms));
  const long before = RssKiB(agent);
  std::vector<std::unique_ptr<mux::Stream>> open;
  long open_failed = 0;
  for (int i = 0; i < hold; ++i) {
    auto s = Await(pool, OpenOne(sess));
    if (s) {
      open.push_back(std::move(*s));
    } else {
      ++open_failed;
    }
  }
  Await(pool, Sleep(500ms));
  const long after = RssKiB(agent);
  std::fflush(stdout);
  std::printf(
      "agent RSS: %ld KiB idle, %ld KiB with %zu open streams: %.1f KiB per stream (%ld "
      "failed)\n",
      before, after, open.size(),
      open.empty() ? 0.0 : static_cast<double>(after - before) / open.size(), open_failed);
  Await(pool, [](std::vector<std::unique_ptr<mux::Stream>> streams) -> net::Task<bool> {
    for (auto& s : streams) s->Close();
    co_return true;
  }(std::move(open)));

  ::kill(agent, SIGTERM);
  ::waitpid(agent, &status, 0);
  pool.Stop();
  runner.join();
  return 0;
}
