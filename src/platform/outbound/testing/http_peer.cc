/*
 * Serves scripted HTTP answers on a loopback socket. The constructor loads any certificate, binds
 * and listens, then starts an accept thread that gives every accepted connection its own worker. A
 * worker does the TLS handshake if needed, reads one request, records it, calls the handler and
 * writes the answer. Workers and the test thread share the request list under mu_, which also
 * guards the worker list; the connection count is atomic. Destruction stops accepting first and
 * then joins the workers, so a handler that blocks also blocks the destructor.
 */
#include "platform/outbound/testing/http_peer.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "base/strings.h"

namespace zolmer::platform::outbound::testing {

// The first match wins. An absent header and one with an empty value both give an empty string.
std::string PeerRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

// Owned through a unique_ptr member, so the context is also freed when the constructor throws
// after creating it. SSL_CTX_free accepts null.
struct HttpPeer::TLSState {
  SSL_CTX* ctx = nullptr;
  ~TLSState() { SSL_CTX_free(ctx); }
};

namespace {

// A connection as plain or TLS bytes.
class Conn {
 public:
  // Takes ownership of both handles; a null ssl means plain bytes.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      // Sends the TLS closing alert, which needs the socket still open, so the descriptor is
      // closed last.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }
  // A result of 0 or less means closed, failed or timed out; ReadRequest treats them alike.
  long Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
    return recv(fd_, buf, n, 0);
  }
  // Loops because one call may take only part of the data. MSG_NOSIGNAL covers plain sockets;
  // SSL_write has no such flag and relies on SIGPIPE being ignored.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::optional<PeerRequest> ReadRequest(Conn& conn) {
  std::string buf;
  char chunk[4096];
  std::size_t end;
  // Searches the whole buffer again after each read, since the blank line may be split across two
  // reads.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before reading, so the buffer can pass 65536 by one chunk, to 69632 bytes at most.
    if (buf.size() > (64 << 10)) return std::nullopt;
    const long n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  PeerRequest req;
  // The pieces split from head are views into buf, so buf must stay unchanged while they are in
  // use.
  std::string_view head(buf.data(), end);
  auto lines = base::Split(head, "\r\n");
  auto first = base::Split(lines[0], " ");
  if (first.size() != 3) return std::nullopt;
  req.method = std::string(first[0]);
  req.target = std::string(first[1]);
  std::size_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    Header h{std::string(base::TrimSpace(lines[i].substr(0, colon))),
             std::string(base::TrimSpace(lines[i].substr(colon + 1)))};
    if (base::EqualFoldASCII(h.name, "Content-Length")) length = std::stoul(h.value);
    req.headers.push_back(std::move(h));
  }
  // The last read may have brought body bytes along; the 4 skips the blank line's CR LF CR LF.
  req.body = buf.substr(end + 4);
  while (req.body.size() < length) {
    const long n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Drops bytes beyond the announced length. Without a Content-Length the length is 0 and the body
  // ends up empty.
  req.body.resize(length);
  return req;
}

}  // namespace

HttpPeer::HttpPeer(PeerHandler handler, std::optional<PeerTLS> tls) : handler_(std::move(handler)) {
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a client that went away
  if (tls) {
    tls_ = std::make_unique<TLSState>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool ok = cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
    // The context holds its own references, so these are released on success and failure alike,
    // before the throw.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("http peer: bad certificate or key");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and peers can run side by side; getsockname
  // reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("http peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the socket, handler and TLS state at once.
  acceptor_ = std::thread([this] { Accept(); });
}

HttpPeer::~HttpPeer() {
  shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  // Joined before the descriptor is closed, so its number cannot be reused under a running accept.
  // After this no worker can be added.
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined without it: a worker takes mu_ to record its request,
    // and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string HttpPeer::URL(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy, so the caller can read it while workers keep appending.
std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpPeer::Accept() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Counted before any handshake or read, so a client that connects and gives up still shows in
    // Connections() but not in Requests().
    ++connections_;
    timeval tv{10, 0};  // a client that stalls cannot hold the test's end
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpPeer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // No Conn exists yet to own the handles, so a failed handshake releases them by hand.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  auto req = ReadRequest(conn);
  if (!req) return;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client holding an answer can rely on its request
    // being listed.
    requests_.push_back(*req);
  }
  PeerResponse resp = handler_(*req);
  // Clients read the code, not the reason phrase.
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " Answer\r\n";
  for (const auto& h : resp.headers) head += h.name + ": " + h.value + "\r\n";
  // An endless answer announces no length; its body would end only when the connection closes.
  if (!resp.endless_body) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!conn.Write(head)) return;
  if (resp.endless_body) {
    const std::string chunk(16 << 10, 'x');
    while (conn.Write(chunk)) {
    }
    return;
  }
  std::string_view body = resp.body;
  // The header has already announced the full size, so the client sees a short body. A count
  // larger than the body sends all of it.
  if (resp.cut_body_after) body = body.substr(0, *resp.cut_body_after);
  conn.Write(body);
}

}  // namespace zolmer::platform::outbound::testing
