#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mailedge/gate.h"
#include "mailedge/smtp.h"
#include "net/tcp.h"

namespace boost::asio {
class io_context;
}

namespace zolmer::mailedge {

// Runs an SMTP server on a loopback port on a thread of its own, until destroyed.
class TestSmtpServer {
 public:
  // With a gate, connections pass it first.
  TestSmtpServer(smtp::ServerConfig config, smtp::Backend& backend, ConnectionGate* gate = nullptr);
  ~TestSmtpServer();
  std::string address() const { return address_; }
  int port() const;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<smtp::Server> server_;
  std::unique_ptr<net::Listener> listener_;
  std::string address_;
  std::thread thread_;
};

// A blocking SMTP client for scripted exchanges: it writes exactly the bytes it is given.
class TestSmtpClient {
 public:
  TestSmtpClient() = default;
  ~TestSmtpClient();
  TestSmtpClient(const TestSmtpClient&) = delete;
  TestSmtpClient& operator=(const TestSmtpClient&) = delete;

  // Connects to "host:port" and returns the greeting (or "" when none came).
  std::string Connect(const std::string& address);
  void Send(std::string_view bytes);
  // One whole reply, its lines joined by "\n" without their line ends; "" at the end of the
  // connection or after 10 s of silence.
  std::string ReadReply();
  // Sends line and CR LF, then reads the reply.
  std::string Command(std::string_view line);
  // Runs the TLS handshake on the connection (no certificate check).
  bool StartTLS();
  // Whether the server closed the connection (reads the end of the stream).
  bool Closed();

 private:
  bool Fill();
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Runs a program with arguments and returns its exit status and what it wrote on standard output
// and standard error together.
struct ProgramResult {
  int status = -1;
  std::string output;
};
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace zolmer::mailedge
