#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "net/tcp.h"

namespace zolmer::http {

// An HTTP server on a loopback port, run by a few threads, for tests.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  void Shutdown(base::Duration grace);
  int port() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A blocking client socket that speaks raw bytes, for tests.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  void Send(std::string_view s);
  // Closes the sending side; the client goes on reading.
  void CloseWrite();
  // Bytes until `needle` has arrived, the peer closed, or the time is up.
  std::string ReadUntil(std::string_view needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::string ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One whole response: the head and a Content-Length or chunked body.
  std::string ReadResponse();
  bool closed() const { return closed_; }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// The body of a raw response (everything after the head).
std::string BodyOf(const std::string& response);

}  // namespace zolmer::http
