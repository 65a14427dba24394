#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace zolmer::net {

// Settings of a TLS client. The minimum protocol version is always TLS 1.2.
struct TlsClientConfig {
  // Application protocols offered (ALPN), in order of preference; none when empty.
  std::vector<std::string> alpn;
  // Accept any certificate (no chain or name check).
  bool insecure_skip_verify = false;
  // Extra trust beside the system's roots: a PEM file and/or PEM text of CA certificates.
  std::string ca_file;
  std::string ca_pem;
  // Replaces the trust entirely when set (the context takes its own reference).
  X509_STORE* trust_store = nullptr;
};

// Settings of a TLS server. The minimum protocol version is always TLS 1.2.
struct TlsServerConfig {
  // The certificate chain (leaf first) and its private key, as PEM text or PEM files.
  std::string cert_chain_pem;
  std::string key_pem;
  std::string cert_chain_file;
  std::string key_file;
  // Application protocols accepted, in the server's order of preference: the first of these that
  // the client offers is chosen; none is chosen when there is no overlap.
  std::vector<std::string> alpn;
  // Chooses instead of `alpn` when set: gets the client's offer, returns the protocol or nothing.
  std::function<std::optional<std::string>(std::span<const std::string_view> offered)> select_alpn;
};

// TlsContext holds the OpenSSL settings shared by many connections. It is immutable once made,
// except through native() for settings not covered here (such as certificate selection by name).
class TlsContext {
 public:
  static base::Result<std::shared_ptr<TlsContext>> NewClient(const TlsClientConfig& config);
  static base::Result<std::shared_ptr<TlsContext>> NewServer(const TlsServerConfig& config);
  // Takes a reference to an existing context (for example one whose certificates come from a
  // certificate manager).
  static std::shared_ptr<TlsContext> FromNative(SSL_CTX* ctx);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx);
  struct ServerCallbacks;
  SSL_CTX* ctx_;
  std::unique_ptr<ServerCallbacks> callbacks_;
};

// A TLS connection over another stream. Its reader and writer (one of each at a time) may run on
// different threads as far as the underlying stream allows that too. CloseWrite sends the
// close_notify alert: the peer reads the end of the stream while this side can still read. A peer
// that closes the underlying stream without close_notify between records ends the stream normally
// (base::kEOF), inside a record it is base::kUnexpectedEOF. A cancelled Write leaves the connection
// unusable.
class TlsStream : public Stream {
 public:
  // The application protocol both sides agreed on, or "" when none was.
  virtual std::string AlpnProtocol() const = 0;
  // The server name the client asked for (SNI), or "" when it sent none.
  virtual std::string ServerName() const = 0;
  // The OpenSSL connection, for inspection (peer certificate, cipher...).
  virtual SSL* native() const = 0;
};

// Runs the client handshake over raw. server_name is sent as SNI unless it is an IP address,
// and the certificate is checked against it unless the context skips verification (an empty
// name then is an error). On failure raw is closed. No time limit of its own.
Task<base::Result<std::unique_ptr<TlsStream>>> TlsClient(std::unique_ptr<Stream> raw,
                                                         std::shared_ptr<TlsContext> context,
                                                         std::string_view server_name);

// Runs the server handshake over raw. On failure raw is closed. No time limit of its own.
Task<base::Result<std::unique_ptr<TlsStream>>> TlsServer(std::unique_ptr<Stream> raw,
                                                         std::shared_ptr<TlsContext> context);

// Lets a server-side OpenSSL callback that cannot answer yet (a certificate still being obtained)
// park the handshake instead of blocking its thread. The callback calls SuspendHandshake(ssl,
// resume) and returns SSL_CLIENT_HELLO_RETRY (client-hello callback) or -1 (certificate
// callback). TlsServer then awaits resume() on the connection's executor: true runs the handshake
// on, which calls the callback again; false fails the handshake. resume() must honour Asio
// cancellation, so that a time limit on TlsServer still holds. A callback that asks to retry
// without calling this fails the handshake.
using HandshakeResume = std::function<Task<bool>()>;
void SuspendHandshake(SSL* ssl, HandshakeResume resume);

}  // namespace zolmer::net
