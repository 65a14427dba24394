// mailedge_load: SMTP clients on loopback that each hold one connection and send messages over it
// one transaction after the other (EHLO once; MAIL, RCPT, DATA per message), and report the
// messages accepted per second. Without -addr it first starts the edge's SMTP server in this
// process with a session that stores nothing, on one I/O thread as the edge runs it, and sends to
// that: the floor of the dialogue itself.
//
// Usage: mailedge_load [-addr HOST:PORT] [-to ADDRESS] [-c CLIENTS] [-n MESSAGES] [-size BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mailedge/smtp.h"
#include "net/tcp.h"

namespace {

namespace asio = boost::asio;
namespace smtp = zolmer::mailedge::smtp;
using zolmer::net::Task;

// A session that accepts everything and keeps nothing.
class NullSession : public smtp::Session {
 public:
  Task<std::optional<smtp::Reply>> Mail(std::string, std::int64_t) override {
    co_return std::nullopt;
  }
  Task<std::optional<smtp::Reply>> Rcpt(std::string) override { co_return std::nullopt; }
  Task<std::optional<smtp::Reply>> Data(zolmer::base::Result<std::string> content) override {
    if (!content) co_return smtp::Temporary(451, 3, 0, "could not read message");
    co_return std::nullopt;
  }
  void Reset() override {}
  void Logout() override {}
};

class NullBackend : public smtp::Backend {
 public:
  std::unique_ptr<smtp::Session> NewSession() override { return std::make_unique<NullSession>(); }
};

Task<void> AcceptAll(zolmer::net::Listener& listener, smtp::Server& server) {
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, server.ServeConn(std::move(*conn)),
                   asio::detached);
  }
}

// One blocking client connection.
class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(const std::string& address) {
    std::size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    return Reply().starts_with("220");
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The last line of the next reply ("" when the connection ended).
  std::string Reply() {
    for (;;) {
      std::size_t nl = buf_.find("\r\n");
      if (nl == std::string::npos) {
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return "";
        buf_.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      if (line.size() < 4 || line[3] != '-') return line;
    }
  }
  std::string Command(std::string_view line) {
    if (!Send(std::string(line) + "\r\n")) return "";
    return Reply();
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct Counts {
  std::atomic<long> accepted{0}, refused{0}, failed{0};
  std::atomic<bool> shown{false};
};

void RunClient(const std::string& address, const std::string& to, int messages,
               const std::string& message, Counts& counts) {
  Client c;
  if (!c.Connect(address) || !c.Command("EHLO load.test").starts_with("250")) {
    counts.failed.fetch_add(messages);
    return;
  }
  for (int i = 0; i < messages; ++i) {
    std::string refusal;
    if (auto r = c.Command("MAIL FROM:<load@sender.test>"); !r.starts_with("250")) {
      refusal = r;
    } else if (r = c.Command("RCPT TO:<" + to + ">"); !r.starts_with("250")) {
      refusal = r;
    } else if (r = c.Command("DATA"); !r.starts_with("354")) {
      refusal = r;
    } else if (!c.Send(message)) {
      refusal = "";
    } else if (r = c.Reply(); !r.starts_with("250")) {
      refusal = r;
    } else {
      counts.accepted.fetch_add(1);
      continue;
    }
    if (refusal.empty()) {
      counts.failed.fetch_add(messages - i);
      return;
    }
    counts.refused.fetch_add(1);
    if (!counts.shown.exchange(true))
      std::fprintf(stderr, "mailedge_load: refused: %s\n", refusal.c_str());
    if (!c.Command("RSET").starts_with("250")) {
      counts.failed.fetch_add(messages - i - 1);
      return;
    }
  }
  c.Command("QUIT");
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, to = "box@mail.example.test";
  int clients = 16, messages = 60;
  std::size_t size = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-addr") {
      address = argv[i + 1];
    } else if (flag == "-to") {
      to = argv[i + 1];
    } else if (flag == "-c") {
      clients = std::atoi(argv[i + 1]);
    } else if (flag == "-n") {
      messages = std::atoi(argv[i + 1]);
    } else if (flag == "-size") {
      size = static_cast<std::size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "mailedge_load: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || clients < 1 || messages < 1) {
    std::fprintf(stderr,
                 "usage: mailedge_load [-addr HOST:PORT] [-to ADDRESS] [-c CLIENTS] "
                 "[-n MESSAGES] [-size BYTES]\n");
    return 2;
  }

  // The floor: the edge's SMTP server with a session that stores nothing.
  NullBackend backend;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<smtp::Server> server;
  std::unique_ptr<zolmer::net::Listener> listener;
  std::thread io_thread;
  if (address.empty()) {
    io = std::make_unique<asio::io_context>(1);
    server = std::make_unique<smtp::Server>(
        smtp::ServerConfig{.domain = "mail.example.test", .max_message_bytes = 10485760}, backend);
    auto l = zolmer::net::ListenTCP(io->get_executor(), "127.0.0.1:0");
    if (!l) {
      std::fprintf(stderr, "mailedge_load: listen: %s\n", l.error().message().c_str());
      return 1;
    }
    listener = std::move(*l);
    address = listener->Address();
    asio::co_spawn(*io, AcceptAll(*listener, *server), asio::detached);
    io_thread = std::thread([&] { io->run(); });
  }

  // A message of about `size` bytes in lines of 76 characters.
  std::string message = "From: load@sender.test\r\nTo: <" + to + ">\r\nSubject: load\r\n\r\n";
  while (message.size() + 78 < size) message += std::string(76, 'x') + "\r\n";
  message += ".\r\n";

  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] { RunClient(address, to, messages, message, counts); });
  }
  for (auto& t : threads) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (io) {
    asio::post(*io, [&] { listener->Close(); });
    io->stop();
    io_thread.join();
    listener.reset();
    io.reset();
  }
  std::printf(
      "clients=%d messages=%ld accepted=%ld refused=%ld failed=%ld seconds=%.3f rate=%.1f\n",
      clients, static_cast<long>(clients) * messages, counts.accepted.load(), counts.refused.load(),
      counts.failed.load(), secs, counts.accepted.load() / secs);
  return counts.failed.load() == 0 ? 0 : 1;
}
