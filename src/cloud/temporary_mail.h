#pragma once
// The temporary-mail side of the hosted modes: the receiving domains, the mailbox repository
// (PostgreSQL or in memory), the mailbox service with its hooks into the account store and the
// metrics, and the loop that expires mailboxes once a minute.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "account/store.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "product/tempmail/service.h"

namespace zolmer::cloud {

// How often the expiry loop runs a pass, and the most mailboxes one call expires.
inline constexpr base::Duration kTemporaryMailExpiryInterval = std::chrono::seconds(60);
inline constexpr int kTemporaryMailExpiryBatch = 1000;
// How long a readiness check waits for the mail database.
inline constexpr base::Duration kTemporaryMailPingLimit = std::chrono::seconds(2);
// How long opening waits for the mail database (connecting, ping and schema check).
inline constexpr base::Duration kTemporaryMailOpenLimit = std::chrono::seconds(15);

// The receiving-domain text of a hosted mode: the domain list and the single domain (both as
// read from the environment) merged, else "mail." and the base domain.
std::string TemporaryMailDomains(std::string_view list, std::string_view single,
                                 std::string_view base_domain);

// One expiry pass: Expire in batches of kTemporaryMailExpiryBatch for as long as a batch comes
// back full. A failure is logged ("temporary-mail expiry: ...") and ends the pass.
void TemporaryMailExpiryPass(const base::Context& ctx, product::tempmail::Service& service);
// The expiry loop: a pass every interval (none at start) until ctx is cancelled.
void RunTemporaryMailExpiry(const base::Context& ctx, product::tempmail::Service& service,
                            base::Duration interval = kTemporaryMailExpiryInterval);

// The mailbox service of a hosted process and its expiry loop.
class TemporaryMailRuntime {
 public:
  struct Options {
    // Releases the repository; runs once, after the expiry loop has ended. May be empty.
    std::function<void()> close;
    // Checks that the repository answers; empty when it has no such check (in memory).
    std::function<base::Result<void>(const base::Context&)> ping;
    base::Duration interval = kTemporaryMailExpiryInterval;
  };

  // Starts the expiry loop over the configured service.
  TemporaryMailRuntime(std::shared_ptr<product::tempmail::Service> service, Options options);
  ~TemporaryMailRuntime();  // Close
  TemporaryMailRuntime(const TemporaryMailRuntime&) = delete;
  TemporaryMailRuntime& operator=(const TemporaryMailRuntime&) = delete;

  const std::shared_ptr<product::tempmail::Service>& service() const { return service_; }
  // Whether temporary mail can serve: a service, and a repository that answers a ping within
  // kTemporaryMailPingLimit (always, for a repository without one). Blocks: call it off the I/O
  // threads.
  bool Ready() const;
  // Stops the expiry loop, waits until a running pass has ended, then closes the repository.
  // Later calls do nothing.
  void Close();

 private:
  std::shared_ptr<product::tempmail::Service> service_;
  Options options_;
  base::Context::CancelFunc stop_;
  std::mutex mu_;
  std::thread loop_;
  bool closed_ = false;
};

// Readiness of a runtime that may be absent: false without one.
bool TemporaryMailReady(const TemporaryMailRuntime* runtime);

// Builds temporary mail for a hosted mode over the account store (entitlements, audit), the
// mode's database URL (empty: an in-memory repository), its public base domain and the
// observer, reading ZOLMER_MAIL_DOMAINS, ZOLMER_MAIL_DOMAIN and
// ZOLMER_MAIL_RESERVED_LOCAL_PARTS; then starts the expiry loop.
base::Result<std::unique_ptr<TemporaryMailRuntime>> OpenTemporaryMail(
    std::shared_ptr<account::Store> store, std::string_view database_url,
    std::string_view base_domain, std::shared_ptr<product::tempmail::Observer> observer,
    base::Duration expiry_interval = kTemporaryMailExpiryInterval);

}  // namespace zolmer::cloud
