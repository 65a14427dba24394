#pragma once

#include <memory>
#include <string>

#include "http/server.h"
#include "net/tls.h"
#include "relay/relay.h"

namespace zolmer::relay {

// The production port: one TLS listener whose connections are agent sessions when they agree on
// "zolmer-ctl" or "wobal-ctl", ACME challenges when they agree on "acme-tls/1" (answered during
// the handshake), and public HTTPS otherwise.
struct ProdOptions {
  std::string listen;
  std::shared_ptr<net::TlsContext> tls;
};
net::Task<void> ServeProd(Relay& relay, ProdOptions options);

// Completes the TLS handshake of one connection (10 seconds at most) and hands it to where its
// application protocol says.
net::Task<void> Demux(Relay& relay, std::unique_ptr<net::Stream> conn,
                      std::shared_ptr<net::TlsContext> tls, std::shared_ptr<http::Server> server);

// The application protocols of the production port, in order of preference.
std::vector<std::string> ProdALPN(bool acme);

// The TLS settings of a certificate from PEM files, or of a fresh self-signed one for the base
// domain when no file is given.
base::Result<std::shared_ptr<net::TlsContext>> CertificateContext(const std::string& cert_file,
                                                                  const std::string& key_file,
                                                                  const std::string& base);

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

}  // namespace zolmer::relay
