#include "net/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/strconv.h"
#include "base/syserror.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

// Takes every free descriptor of the process (under a lowered limit) until Free.
void TurnAwayUnlessAgents();

class Exhaust {
 public:
  Exhaust() {
    // The sanitizers check the type of an object the first time a call site meets it, and that
    // check needs descriptors: run every path of the loop, and meet the error of a failed accept,
    // while there are some.
    TurnAwayUnlessAgents();
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    EXPECT_TRUE(OutOfDescriptors(base::Error::FromCode(emfile, base::CodeText(emfile))));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~Exhaust() {
    Free();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void Free() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Plain client sockets connected to a loopback port (the kernel completes them from the backlog).
std::vector<int> Connect(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  return fds;
}

int PortOf(const Listener& l) {
  const std::string a = l.Address();
  return static_cast<int>(*base::Atoi(a.substr(a.rfind(':') + 1)));
}

struct LoopRun {
  int accepted = 0;
  std::vector<base::Duration> logged;  // the pauses reported
  std::vector<std::unique_ptr<Stream>> conns;
};

// Runs the accept loop on `io` with the schedule of `steps` (time from start, action), then,
// when `until` is given, until it holds (for at most ten seconds more).
void Drive(asio::io_context& io, Listener& listener, AcceptLoopOptions options, LoopRun& run,
           std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> steps,
           std::function<bool()> until = nullptr) {
  options.log = [&run](const base::Error& e, base::Duration retry_in) {
    EXPECT_TRUE(OutOfDescriptors(e) || e.Is(kDescriptorsReserved)) << e.message();
    run.logged.push_back(retry_in);
  };
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const ServeAccepted serve = [&run](std::unique_ptr<Stream> conn,
                                           const asio::any_io_executor&) {
          ++run.accepted;
          run.conns.push_back(std::move(conn));
        };
        const base::Error ended = co_await AcceptLoop(listener, options, serve);
        EXPECT_TRUE(ended.Is(kClosed)) << ended.message();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::steady_timer timer(io);
        const auto start = std::chrono::steady_clock::now();
        for (auto& [at, action] : steps) {
          timer.expires_at(start + at);
          co_await timer.async_wait(asio::use_awaitable);
          action();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (until && !until() && std::chrono::steady_clock::now() < deadline) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        listener.Close();
      },
      asio::detached);
  io.run();
}

// Whether the peer of a client socket has closed it (read returns 0 within a second).
bool ClosedByPeer(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::read(fd, &c, 1) == 0;
}

// With every descriptor counted as reserved, a public listener turns each connection away and
// pauses; an agent listener takes them all.
void TurnAwayUnlessAgents() {
  for (const bool agents : {false, true}) {
    asio::io_context io;
    auto listener = ListenTCP(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const auto clients = Connect(PortOf(**listener), 3);
    DescriptorReserve reserve(1);
    LoopRun run;
    Drive(io, **listener,
          {.use_reserve = agents, .reserve = &reserve, .reserved = 1 << 24, .process_reserved = 0},
          run, {{300ms, [] {}}});
    if (agents) {
      EXPECT_EQ(run.accepted, 3);
      EXPECT_TRUE(run.logged.empty());
    } else {
      EXPECT_EQ(run.accepted, 0);
      for (int fd : clients) EXPECT_TRUE(ClosedByPeer(fd));
      // Three turned away in 5 + 10 ms of pauses, reported once.
      ASSERT_EQ(run.logged.size(), 1u);
      EXPECT_EQ(run.logged.front(), 5ms);
    }
    for (int fd : clients) ::close(fd);
  }
}

TEST(AcceptLoopTest, OnlyAgentListenersTakeTheReservedDescriptors) { TurnAwayUnlessAgents(); }

TEST(AcceptLoopTest, OutOfDescriptorsItPausesLogsOnceASecondAndGoesOn) {
  asio::io_context io;
  auto listener = ListenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const auto clients = Connect(PortOf(**listener), 3);
  LoopRun run;
  int seen_accepted = -1;
  {
    std::optional<Exhaust> exhaust(std::in_place);
    Drive(io, **listener, {.reserved = 0, .process_reserved = 0}, run,
          {{2300ms,
            [&] {
              seen_accepted = run.accepted;
              exhaust.reset();
            }}},
          [&] { return run.accepted == 3; });
  }
  EXPECT_EQ(seen_accepted, 0);
  // Failing for 2.3 s: one line at the start and about one a second after it, never one per try.
  EXPECT_GE(run.logged.size(), 2u);
  EXPECT_LE(run.logged.size(), 4u);
  ASSERT_FALSE(run.logged.empty());
  EXPECT_EQ(run.logged.front(), 5ms);
  EXPECT_LE(run.logged.back(), 1s);
  EXPECT_GT(run.logged.back(), 100ms);
  // Once descriptors came free, the waiting connections were taken.
  EXPECT_EQ(run.accepted, 3);
  for (int fd : clients) ::close(fd);
}

TEST(AcceptLoopTest, AnAgentListenerAcceptsOnTheHeldDescriptorsWhileTheyLast) {
  asio::io_context io;
  auto listener = ListenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const auto clients = Connect(PortOf(**listener), 3);
  DescriptorReserve reserve(2);
  LoopRun run;
  // Looked at while the process has no descriptor to spare, checked afterwards.
  int seen_accepted = -1, seen_held = -1;
  std::size_t seen_logged = 0;
  reserve.Engage();  // as the loop does when it starts, before the process runs out
  EXPECT_EQ(reserve.held(), 2);
  {
    std::optional<Exhaust> exhaust(std::in_place);
    Drive(io, **listener, {.use_reserve = true, .reserve = &reserve, .process_reserved = 0}, run,
          {{500ms,
            [&] {
              seen_accepted = run.accepted;
              seen_held = reserve.held();
              seen_logged = run.logged.size();
              exhaust.reset();
            }},
           {1800ms, [] {}}});
  }
  // Two connections got in on the reserve; the third waited for a free descriptor.
  EXPECT_EQ(seen_accepted, 2);
  EXPECT_EQ(seen_held, 0);
  EXPECT_GE(seen_logged, 1u);
  EXPECT_EQ(run.accepted, 3);
  EXPECT_EQ(reserve.held(), 2);  // filled again as descriptors came free
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace zolmer::net
