#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acme/names.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/tls.h"

namespace zolmer::acme {

// Let's Encrypt's production directory, the CA used unless another is configured.
inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct ManagerOptions {
  std::string directory_url = std::string(kLetsEncryptDirectory);
  // Contact of the account; the terms of service are always agreed to.
  std::string email;
  // PEM file of certificate authorities trusted for the CA's HTTPS beside the system's (a test CA).
  std::string ca_file;
  // Where accounts and certificates are kept; each CA gets a subdirectory of its own. Empty:
  // DefaultStorageDir().
  std::string storage_dir;
  // Decides which server names may get a certificate. Required.
  HostPolicy host_policy;

  // A certificate is renewed once less than this (or a third of its lifetime, if that is
  // shorter) remains; the background loop looks every renew_interval.
  base::Duration renew_before = std::chrono::hours(30 * 24);
  base::Duration renew_interval = std::chrono::hours(12);
  // After a failed order, no new order for that name before the back-off has passed; it starts
  // at failure_backoff and doubles with each further failure up to max_failure_backoff.
  base::Duration failure_backoff = std::chrono::minutes(10);
  base::Duration max_failure_backoff = std::chrono::hours(24);
  // Limit of one order, from the first request to the downloaded chain.
  base::Duration order_timeout = std::chrono::minutes(5);
  // Orders run at once; more wait for a turn, up to max_pending_orders in all, beyond which a
  // handshake for a new name fails at once.
  int parallel_orders = 4;
  int max_pending_orders = 64;
  // Orders for names without a certificate are limited across all names, so that handshakes
  // for ever new names cannot spend the account's limits at the CA: new_order_burst at once,
  // then one more per new_order_interval. Renewals are not counted.
  int new_order_burst = 10;
  base::Duration new_order_interval = std::chrono::minutes(3);
  // Polling pace while the CA works (see ClientOptions).
  base::Duration poll_min = std::chrono::milliseconds(100);
  base::Duration poll_max = std::chrono::seconds(3);
  // Plain-http CA URLs (tests only).
  bool allow_http = false;
  base::Clock clock;
};

struct ManagerStats {
  std::uint64_t orders = 0;     // orders started, first issuance and renewal alike
  std::uint64_t failures = 0;   // orders that ended without a certificate
  std::uint64_t issued = 0;     // certificates obtained
  std::uint64_t loaded = 0;     // certificates loaded from storage at start
  std::uint64_t throttled = 0;  // new orders not started for the limit on new orders
};

// Certificates for TLS servers, obtained on demand from an ACME CA: at the first handshake for a
// name the host policy allows, an order runs (TLS-ALPN-01, answered by the same TLS servers)
// while the handshake waits without blocking its thread; handshakes for the same name share that
// one order. Certificates are kept on disk, loaded at start and renewed before they expire by a
// background loop. A name whose order failed gets no new order until its back-off has passed.
//
// Handshakes need no certificate of the context's own: the manager picks one by server name in
// OpenSSL's client-hello callback. A handshake without a server name, for a name the policy
// refuses or in back-off fails. A client that offers only "acme-tls/1" gets the challenge
// certificate of an order in progress for its name. Handshakes must run through net::TlsServer,
// which resumes them once their order is done.
class Manager {
 public:
  // Opens the storage (making the account key on first use) and loads the certificates kept
  // there, then starts the renewal loop. Blocks on file work: call it at start.
  static base::Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  // Cancels the orders in progress and waits for them; handshakes waiting on them fail.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A TLS server context (TLS 1.2 at least) whose certificates come from this manager. alpn is
  // the server's order of preference and must hold "acme-tls/1" (see MergeAlpn).
  base::Result<std::shared_ptr<net::TlsContext>> NewServerContext(
      const std::vector<std::string>& alpn);
  // Installs the certificate choice on a context made elsewhere (its client-hello callback is
  // replaced); its protocol selection must choose "acme-tls/1" when that is all a client offers.
  void Install(SSL_CTX* ctx);

  // Starts renewal of every certificate that is due; the background loop calls it too.
  void RenewDue();
  ManagerStats Stats() const;
  // The directory holding this CA's account key and certificates.
  std::string StorageDir() const;

  struct Core;

 private:
  explicit Manager(std::shared_ptr<Core> core);
  void RenewLoop();

  std::shared_ptr<Core> core_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread renewer_;
};

// Manager options from the process environment, for the relay's ACME mode. These are
// test and operations settings:
//   ZOLMER_ACME_DIRECTORY  the CA's directory URL (default: Let's Encrypt production)
//   ZOLMER_ACME_CA_FILE    PEM file of extra CAs trusted for the CA's HTTPS (a test CA)
//   ZOLMER_ACME_DIR        the storage directory (default: DefaultStorageDir())
ManagerOptions OptionsFromEnvironment(std::string base_domain, std::string email);

}  // namespace zolmer::acme
