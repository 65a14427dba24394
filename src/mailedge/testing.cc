/*
 * Gives the mail tests a server on a background thread, a blocking client and a way to run a
 * program. The server listens on a loopback port picked by the system, which clients learn from
 * its address. The client keeps received bytes in a buffer from which replies are cut, so Connect
 * comes first and StartTLS follows the server's 220 to STARTTLS.
 */
#include "mailedge/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>

#include "mailedge/listener.h"

namespace zolmer::mailedge {
namespace {

namespace asio = boost::asio;

// Serves connections side by side on one executor until Accept fails. The detached dialogues use
// the server by reference, so it must outlive them.
net::Task<void> AcceptAll(net::Listener& listener, smtp::Server& server) {
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, server.ServeConn(std::move(*conn)),
                   asio::detached);
  }
}

}  // namespace

TestSmtpServer::TestSmtpServer(smtp::ServerConfig config, smtp::Backend& backend,
                               ConnectionGate* gate)
    : io_(std::make_unique<asio::io_context>()),
      server_(std::make_unique<smtp::Server>(std::move(config), backend)) {
  auto listener = net::ListenTCP(io_->get_executor(), "127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().message());
  listener_ = std::move(*listener);
  if (gate != nullptr) listener_ = GateListener(std::move(listener_), *gate);
  address_ = listener_->Address();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(*io_, AcceptAll(*listener_, *server_), asio::detached);
  thread_ = std::thread([this] { io_->run(); });
}

TestSmtpServer::~TestSmtpServer() {
  asio::post(*io_, [this] { listener_->Close(); });
  io_->stop();
  // Once the thread has ended, no handler can run while the members are taken down here.
  thread_.join();
  // The listener's socket belongs to the context's services: it goes first.
  listener_.reset();
  io_.reset();
}

int TestSmtpServer::port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }

TestSmtpClient::~TestSmtpClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string TestSmtpClient::Connect(const std::string& address) {
  std::size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  // A silent server makes a read fail after ten seconds instead of hanging the test.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "";
  return ReadReply();
}

void TestSmtpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a signal that ends the process.
    long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// End of stream, error and timeout all give false.
bool TestSmtpClient::Fill() {
  char buf[4096];
  long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Collects lines while the fourth character is "-": "250-SIZE 100" goes on, "250 STARTTLS" ends
// the reply. Later replies stay in buf_ for the next call; if the stream ends first, the lines
// gathered so far are returned.
std::string TestSmtpClient::ReadReply() {
  std::string reply;
  for (;;) {
    std::size_t nl = buf_.find("\r\n");
    if (nl == std::string::npos) {
      if (!Fill()) return reply;
      continue;
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 2);
    if (!reply.empty()) reply += "\n";
    reply += line;
    if (line.size() < 4 || line[3] != '-') return reply;
  }
}

std::string TestSmtpClient::Command(std::string_view line) {
  Send(std::string(line) + "\r\n");
  return ReadReply();
}

bool TestSmtpClient::StartTLS() {
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // Whatever arrived in the clear before the handshake is not part of the protected session.
  buf_.clear();
  return SSL_connect(ssl_) == 1;
}

bool TestSmtpClient::Closed() { return buf_.empty() && !Fill(); }

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) {
      // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    cmd += quoted + "' ";
  }
  cmd += "2>&1";
  ProgramResult result;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  int status = ::pclose(p);
  // A program ended by a signal has no exit status and reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zolmer::mailedge
