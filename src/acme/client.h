#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acme/certificate.h"
#include "acme/http.h"
#include "acme/keys.h"
#include "base/context.h"
#include "base/error.h"

namespace zolmer::acme {

// Presents TLS-ALPN-01 challenge certificates while the CA checks control of a name: the TLS
// server hands the certificate to a client that offers only "acme-tls/1" for that name.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void Present(const std::string& name, std::shared_ptr<const CertifiedKey> cert) = 0;
  virtual void Remove(const std::string& name) = 0;
};

struct ClientOptions {
  std::string directory_url;
  // Contact of the account ("mailto:" is added); none when empty.
  std::string email;
  // PEM file of certificate authorities trusted for the CA's own HTTPS, beside the system's.
  std::string ca_file;
  // Plain-http URLs (tests only).
  bool allow_http = false;
  // Polling pace while the CA works: starts at poll_min, doubles up to poll_max; a Retry-After
  // from the CA is followed up to poll_max_retry_after.
  base::Duration poll_min = std::chrono::milliseconds(100);
  base::Duration poll_max = std::chrono::seconds(3);
  base::Duration poll_max_retry_after = std::chrono::seconds(60);
};

// A client of one ACME CA (RFC 8555) for one account: it registers the account on first use
// (agreeing to the terms of service) and orders certificates for single DNS names, proving
// control with TLS-ALPN-01 (RFC 8737). Every call blocks (run it on the blocking pool or a
// plain thread) and ends by the context's deadline; several may run at once.
class Client {
 public:
  Client(ClientOptions options, EcKey account_key);

  // Finds or creates the account; later calls return at once.
  base::Result<void> EnsureAccount(const base::Context& ctx);

  // Runs one order for name with the DER certificate request; returns the certificate chain
  // (PEM, leaf first).
  base::Result<std::string> ObtainCertificate(const base::Context& ctx, const std::string& name,
                                              std::string_view csr_der,
                                              ChallengeResponder& responder);

  // The account's URL once registered, else "".
  std::string AccountUrl() const;

 private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };

  base::Result<Directory> GetDirectory(const base::Context& ctx);
  base::Result<std::string> TakeNonce(const base::Context& ctx, const Directory& dir);
  void KeepNonce(const std::string& nonce);
  // A signed POST; retried on a rejected nonce. Problems become errors.
  base::Result<HttpResponse> Post(const base::Context& ctx, const std::string& url,
                                  std::string_view payload, bool with_jwk = false,
                                  std::string_view accept = {});
  base::Result<void> Authorize(const base::Context& ctx, const std::string& url,
                               const std::string& name, ChallengeResponder& responder);
  // Sleeps the n-th polling pause (or the CA's Retry-After); false when the context ended.
  bool Pause(const base::Context& ctx, int n, const HttpResponse& last) const;

  const ClientOptions options_;
  const EcKey key_;
  const HttpClient http_;

  mutable std::mutex mu_;  // guards what follows
  std::optional<Directory> directory_;
  std::vector<std::string> nonces_;
  std::string kid_;

  std::mutex account_mu_;  // one registration at a time
};

}  // namespace zolmer::acme
