/*
 * Runs a real server on loopback and talks to it over a plain blocking socket. TestServer drives
 * the accept loop and its own shutdown on one io_context shared by three threads. RawClient
 * collects input in buf_ through ReadMore, and bytes beyond what a read returns stay there for the
 * next one, so several responses on one connection can be read in turn.
 */
#include "http/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>

namespace zolmer::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port. The work guard keeps run() from returning when idle,
// and the threads start last, once the listener and server exist.
TestServer::TestServer(Handler handler, ServerOptions options) : work_(io_.get_executor()) {
  listener_ = std::move(net::ListenTCP(io_.get_executor(), "127.0.0.1:0").value());
  server_ = Server::New(std::move(handler), options);
  asio::co_spawn(io_, server_->Serve(*listener_), asio::detached);
  for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  // Shutdown comes first because it waits for a coroutine that these threads must run. They are
  // joined before the members they use are destroyed.
  Shutdown(1s);
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void TestServer::Shutdown(base::Duration grace) {
  // Makes the destructor's call do nothing after an explicit Shutdown.
  if (stopped_) return;
  stopped_ = true;
  asio::co_spawn(io_, server_->Shutdown(grace), asio::use_future).get();
}

int TestServer::port() const {
  const std::string a = listener_->Address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect counts as closed, so later reads return empty at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) closed_ = true;
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Send(std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. On error the rest is dropped silently.
    const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawClient::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buf_.find(needle) == std::string::npos) {
    if (!ReadMore(deadline)) break;
  }
  const auto at = buf_.find(needle);
  // Without a match, everything buffered is handed over, so callers must check for the needle
  // themselves.
  const std::size_t n = at == std::string::npos ? buf_.size() : at + needle.size();
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string RawClient::ReadToClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ReadMore(deadline)) {
  }
  // A timeout also ends up here; closed() tells the two apart.
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::string RawClient::ReadResponse() {
  std::string head = ReadUntil("\r\n\r\n");
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
    // 16 is the length of "content-length: ", and stoul stops at the line end, so "content-length:
    // 5\r\n" gives 5.
    const std::size_t n = std::stoul(lower.substr(cl + 16));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (buf_.size() < n && ReadMore(deadline)) {
    }
    head += buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // The chunk sizes stay in the result; nothing is decoded.
    head += ReadUntil("\r\n0\r\n\r\n");
  }
  return head;
}

bool RawClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= 0ms || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout leaves closed_ unset, so a later read can still succeed.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char b[65536];
  const ssize_t n = ::recv(fd_, b, sizeof b, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(b, static_cast<std::size_t>(n));
  return true;
}

std::string BodyOf(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

}  // namespace zolmer::http
