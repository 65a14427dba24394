/*
 * Supplies the scaffolding the tests run on. RunIo drives a test coroutine on a pool of threads,
 * and Spawn and All start further coroutines on strands of their own. MakePair puts two sessions
 * over the sockets from MakeTcpPair. The pattern functions derive every byte from a seed and an
 * offset, so a reader can check a stream without a copy of what was sent. RawPeer exchanges single
 * frames over a connection, and Process reads a child's output through a pipe.
 */
#include "mux/test_util.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <thread>

extern char** environ;

namespace zolmer::mux::testing {

namespace asio = boost::asio;

void RunIo(int threads, std::function<net::Task<void>(asio::any_io_executor)> body) {
  // The order matters: io is constructed before the pool and outlives it, and body, a parameter,
  // outlives both, so a coroutine lambda's captures stay valid until the threads are joined.
  asio::io_context io(threads);
  // Spawned before any thread starts, because run() returns at once on a context without work.
  auto done = asio::co_spawn(asio::make_strand(io), body(io.get_executor()), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  try {
    // Blocks the calling thread, which is not one of the pool, and rethrows what body threw.
    done.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test body threw: " << e.what();
    // Tasks the failed body left behind may never end; without the stop the joins below could hang
    // on them.
    io.stop();
  }
  // After a normal finish, run() returns only when the context is out of work, so this also waits
  // for spawned tasks.
  for (auto& t : pool) t.join();
}

void Spawn(const asio::any_io_executor& executor, net::Task<void> task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr e) {
    // A null exception_ptr means the task ended normally. Nobody awaits the task, so this handler
    // is where its exception becomes a test failure.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "spawned task threw: " << ex.what();
    }
  });
}

net::Task<void> All(asio::any_io_executor executor, std::vector<net::Task<void>> tasks) {
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                     std::declval<net::Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (auto& t : tasks) {
    // Deferred operations do not start here but when the group below launches them. The strand is
    // wrapped in any_io_executor so that the operation's type matches Op.
    ops.push_back(asio::co_spawn(asio::any_io_executor(asio::make_strand(executor)), std::move(t),
                                 asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Errors are looked at only after all tasks have ended, so no task still runs when this throws.
  // They are in the order of the tasks, not of completion: the first failed task in the vector
  // wins.
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

net::Task<TcpPair> MakeTcpPair(asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  // Port 0 lets the system pick a free port, which the dialler then learns from Address().
  auto listener = net::ListenTCP(executor, "127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().message());
  // Both ends belong to executor's context, which may not be the caller's: a socket must not
  // outlive the context it was made on, and the sessions over the pair may live on executor's
  // context after the caller's is gone.
  auto [accepted, dialled] = co_await (
      (*listener)->Accept() &&
      asio::co_spawn(executor, net::DialTCP((*listener)->Address()), asio::use_awaitable));
  if (!accepted || !dialled) throw std::runtime_error("no loopback connection");
  // The order flips here: the accepted stream came first from the wait, but TcpPair holds the
  // dialled one as a.
  co_return TcpPair{std::move(*dialled), std::move(*accepted)};
}

net::Task<SessionPair> MakePair(asio::any_io_executor executor, Config client, Config server) {
  auto tcp = co_await MakeTcpPair(executor);
  auto c = Session::Client(executor, std::move(tcp.a), client);
  auto s = Session::Server(executor, std::move(tcp.b), server);
  if (!c || !s) throw std::runtime_error("bad session config");
  co_return SessionPair{*c, *s};
}

namespace {

const std::array<char, kPatternLen>& Table() {
  // Built once, on first use; initialisation of a function-local static is thread-safe, so pool
  // threads may race to it.
  static const auto table = [] {
    std::array<char, kPatternLen> t;
    std::uint32_t x = 1;
    for (auto& c : t) {
      // Unsigned arithmetic wraps modulo 2^32, so the table is the same on every platform. The
      // first step gives 1103527590, whose top byte is 65. A change to these constants breaks
      // agreement with any peer that generates the pattern itself.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return t;
  }();
  return table;
}

}  // namespace

void FillPattern(std::span<char> buf, std::uint64_t seed, std::uint64_t offset) {
  const auto& t = Table();
  // With seed 1, offset 57602 gives 57602 + 7919 = 65521, which is position 0 again.
  std::size_t pos = (offset + seed * 7919) % kPatternLen;
  for (std::size_t n = 0; n < buf.size();) {
    // Copies up to the end of the table at most, then goes on from its start. From position 65520
    // the first round copies one byte.
    std::size_t k = std::min(buf.size() - n, kPatternLen - pos);
    std::memcpy(buf.data() + n, t.data() + pos, k);
    n += k;
    pos = 0;
  }
}

// Walks the table in the same steps as FillPattern, so both must compute the position alike.
bool CheckPattern(std::span<const char> buf, std::uint64_t seed, std::uint64_t offset) {
  const auto& t = Table();
  std::size_t pos = (offset + seed * 7919) % kPatternLen;
  for (std::size_t n = 0; n < buf.size();) {
    std::size_t k = std::min(buf.size() - n, kPatternLen - pos);
    if (std::memcmp(buf.data() + n, t.data() + pos, k) != 0) return false;
    n += k;
    pos = 0;
  }
  return true;
}

net::Task<bool> WritePattern(net::Stream& s, std::uint64_t n, std::uint64_t seed) {
  std::vector<char> buf(48 * 1024);
  for (std::uint64_t off = 0; off < n;) {
    // The last piece may be short: 100000 bytes go out as 49152, 49152 and 1696. Passing off to
    // FillPattern keeps the pattern continuous across the pieces.
    std::size_t k = std::min<std::uint64_t>(buf.size(), n - off);
    FillPattern(std::span(buf.data(), k), seed, off);
    auto r = co_await s.Write(std::span<const char>(buf.data(), k));
    if (!r) co_return false;
    off += k;
  }
  co_return true;
}

net::Task<std::string> ReadPattern(net::Stream& s, std::uint64_t n, std::uint64_t seed) {
  std::vector<char> buf(40 * 1024);
  std::uint64_t off = 0;
  for (;;) {
    auto k = co_await s.ReadSome(buf);
    if (!k) {
      // Only a clean end of stream leads on to the length check; another error is reported with
      // the count of bytes read before it.
      if (!k.error().Is(base::kEOF)) {
        co_return "after " + std::to_string(off) + " bytes: " + k.error().message();
      }
      break;
    }
    if (!CheckPattern(std::span(buf.data(), *k), seed, off)) {
      // The offset is where the chunk began, not the exact byte that differs.
      co_return "corrupt data at offset " + std::to_string(off);
    }
    off += *k;
    // Checked after each chunk, so a sender that never stops cannot keep this loop running.
    if (off > n) co_return "more than " + std::to_string(n) + " bytes";
  }
  if (off != n) co_return "got " + std::to_string(off) + " bytes, want " + std::to_string(n);
  co_return "";
}

net::Task<std::string> ReadAll(net::Stream& s, base::Error* end) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      // A clean end also arrives as an error, so *end is set in either case.
      if (end) *end = n.error();
      co_return out;
    }
    out.append(buf, *n);
  }
}

net::Task<std::string> ReadLine(net::Stream& s) {
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so nothing past the newline is consumed and the next reader of the
    // stream finds it.
    auto n = co_await s.ReadSome(std::span(&c, 1));
    // When the stream ends in the middle of a line, the part read so far is returned.
    if (!n || c == '\n') co_return line;
    line.push_back(c);
  }
}

std::string Frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::string_view payload) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader(FrameHeader{kProtoVersion, type, flags, id, length}, out.data());
  out.append(payload);
  return out;
}

std::string DataFrame(std::uint32_t id, std::string_view payload, std::uint16_t flags) {
  return Frame(kTypeData, flags, id, static_cast<std::uint32_t>(payload.size()), payload);
}

net::Task<bool> RawPeer::Send(std::string_view bytes) {
  auto r = co_await conn_->Write(std::span<const char>(bytes.data(), bytes.size()));
  co_return r.has_value();
}

net::Task<base::Result<RawPeer::Received>> RawPeer::Next() {
  char h[kHeaderSize];
  auto r = co_await net::ReadFull(*conn_, h);
  if (!r) co_return base::Fail(r.error());
  Received f{DecodeHeader(h), {}};
  // Only data frames are followed by length bytes of payload. In other types the field carries a
  // value, such as the ping id Probe compares, and reading a body for it would wait for bytes that
  // do not come.
  if (f.header.type == kTypeData && f.header.length > 0) {
    f.payload.resize(f.header.length);
    auto p = co_await net::ReadFull(*conn_, f.payload);
    if (!p) co_return base::Fail(p.error());
  }
  co_return f;
}

net::Task<RawPeer::Outcome> RawPeer::Probe() {
  // A fresh id for each probe keeps a late answer to an earlier ping from counting for this one.
  std::uint32_t id = next_probe_++;
  if (!co_await Send(Frame(kTypePing, kFlagSYN, 0, id))) co_return Outcome::kDropped;
  for (;;) {
    auto f = co_await Next();
    if (!f) co_return Outcome::kDropped;
    const FrameHeader& h = f->header;
    if (h.type == kTypeGoAway) goaways_.push_back(h.length);
    if (h.type == kTypePing && (h.flags & kFlagACK) && h.length == id) co_return Outcome::kAlive;
  }
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate onto standard output must come before the closes, since the actions run in the
  // order they were added.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  // The pointers borrow from argv, which stays alive across the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read() would never report the end of the child's
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid, fds[0]));
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  close(out_);
}

std::string Process::ReadLine() {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    // At the end a last line without newline is handed out once, then "": output "ab\ncd" gives
    // "ab", "cd", "".
    if (n <= 0) return std::exchange(buffered_, std::string());
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Process::Wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL, signal 9, gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

net::Task<void> Echo(net::Stream& s) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) break;
    if (!co_await s.Write(std::span<const char>(buf.data(), *n))) break;
  }
  (void)co_await s.CloseWrite();
}

}  // namespace zolmer::mux::testing
