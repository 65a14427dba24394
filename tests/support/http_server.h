#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zolmer::testing {

// A minimal HTTP/1.1 server on a loopback port for black-box tests: each connection's request head
// is handed to the handler, whose answer (a complete raw response) is written back before the
// connection is closed.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the whole request head, request line and header lines
  };
  using Handler = std::function<std::string(const Request&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  int requests() const { return requests_.load(); }

  // A complete response with the given status line text ("204 No Content") and body.
  static std::string Response(const std::string& status, const std::string& body = "",
                              const std::string& extra_headers = "");

 private:
  void Serve();

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace zolmer::testing
