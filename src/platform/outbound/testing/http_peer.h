#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/outbound/client.h"

namespace zolmer::platform::outbound::testing {

// One request as the peer received it.
struct PeerRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<Header> headers;
  std::string body;

  std::string HeaderValue(std::string_view name) const;
};

struct PeerResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Streams body bytes without end until the client goes away.
  bool endless_body = false;
  // Announces the whole body's length but sends only this many bytes, then closes.
  std::optional<std::size_t> cut_body_after;
};

using PeerHandler = std::function<PeerResponse(const PeerRequest&)>;

struct PeerTLS {
  std::string cert_pem;
  std::string key_pem;
};

// HttpPeer is a small HTTP/1.1 server on a loopback port for tests of outbound clients: one
// request per connection, each connection on its own thread, optionally over TLS.
class HttpPeer {
 public:
  explicit HttpPeer(PeerHandler handler, std::optional<PeerTLS> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string URL(std::string_view path = "/") const;

  std::vector<PeerRequest> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  struct TLSState;
  void Accept();
  void Serve(int fd);

  PeerHandler handler_;
  std::unique_ptr<TLSState> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zolmer::platform::outbound::testing
