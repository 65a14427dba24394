/*
 * Assembles temporary mail for a hosted process and runs its expiry loop. OpenTemporaryMail picks
 * a PostgreSQL or in-memory repository, builds the service on it, hooks in account entitlements,
 * auditing and the observer, and hands the service to a TemporaryMailRuntime. The runtime owns the
 * thread that sleeps and runs expiry passes until its context is cancelled. Close cancels that
 * context, joins the thread and only then releases the repository.
 */
#include "cloud/temporary_mail.h"

#include <utility>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/wait.h"
#include "platform/entitlements/entitlements.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/postgres_repository.h"

namespace zolmer::cloud {

namespace tempmail = product::tempmail;
namespace entitlements = platform::entitlements;

// The single domain goes in front of the list unless an entry already matches it:
// "a.example,b.example" with "c.example" gives "c.example,a.example,b.example", while with
// "b.example" the list stays as it is. The base domain counts only when both are blank;
// "Example.com." then gives "mail.example.com".
std::string TemporaryMailDomains(std::string_view list, std::string_view single,
                                 std::string_view base_domain) {
  list = base::TrimSpace(list);
  single = base::TrimSpace(single);
  std::string text(list);
  if (!single.empty()) {
    if (list.empty()) {
      text = std::string(single);
    } else {
      bool listed = false;
      // Compared as written: an entry with blanks or other letter case is not the same text, and
      // the service drops the duplicate once both are normalised.
      for (std::string_view entry : base::Split(list, ",")) listed = listed || entry == single;
      if (!listed) text = std::string(single) + "," + std::string(list);
    }
  }
  if (text.empty()) {
    std::string base = base::ToLowerASCII(base::TrimSpace(base_domain));
    if (base.ends_with('.')) base.pop_back();
    text = "mail." + base;
  }
  return text;
}

void TemporaryMailExpiryPass(const base::Context& ctx, tempmail::Service& service) {
  // A short batch means nothing more is due. With 2500 expired mailboxes the calls return 1000,
  // 1000 and 500, and the pass ends; with exactly 2000, a third call returning 0 ends it.
  while (!ctx.Done()) {
    auto expired = service.Expire(ctx, kTemporaryMailExpiryBatch);
    if (!expired) {
      base::LogLine("temporary-mail expiry: " + expired.error().message());
      // Only this pass ends here; RunTemporaryMailExpiry starts another after the next interval.
      return;
    }
    if (*expired < kTemporaryMailExpiryBatch) return;
  }
}

void RunTemporaryMailExpiry(const base::Context& ctx, tempmail::Service& service,
                            base::Duration interval) {
  while (base::SleepFor(ctx, interval)) TemporaryMailExpiryPass(ctx, service);
}

TemporaryMailRuntime::TemporaryMailRuntime(std::shared_ptr<tempmail::Service> service,
                                           Options options)
    : service_(std::move(service)), options_(std::move(options)) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  stop_ = std::move(cancel);
  // Without a service no thread is started, so loop_ stays unjoinable and Close skips the join.
  if (service_ == nullptr) return;
  // The loop holds the service; Close joins it before the repository is released.
  loop_ = std::thread([ctx = ctx, service = service_, interval = options_.interval] {
    RunTemporaryMailExpiry(ctx, *service, interval);
  });
}

// Close has to run before the members go: destroying a std::thread that is still joinable
// terminates the process.
TemporaryMailRuntime::~TemporaryMailRuntime() { Close(); }

bool TemporaryMailRuntime::Ready() const {
  if (service_ == nullptr) return false;
  if (!options_.ping) return true;
  // The ping gets a fresh context rather than the loop's, so the time limit alone bounds it and
  // cancelling the loop does not cut it short.
  return options_.ping(base::Context::Background().WithTimeout(kTemporaryMailPingLimit))
      .has_value();
}

void TemporaryMailRuntime::Close() {
  // The thread is moved out under the lock and joined after the lock is released, so mu_ is not
  // held while a running pass finishes.
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_();
    loop = std::move(loop_);
  }
  // A pass in progress sees its context cancelled; the repository stays open until it has
  // returned, so no call of the loop ever reaches a closed pool.
  if (loop.joinable()) loop.join();
  if (options_.close) options_.close();
}

bool TemporaryMailReady(const TemporaryMailRuntime* runtime) {
  return runtime != nullptr && runtime->Ready();
}

namespace {

// The catalog is built once and captured, but the account is read again on every call, so a
// suspension or a plan change applies from the next resolution. A suspended account is refused
// before its plan is looked at. Capturing the store keeps it alive as long as the resolver.
std::shared_ptr<tempmail::EntitlementResolver> StoreEntitlements(
    const std::shared_ptr<account::Store>& store) {
  entitlements::Service plans{.catalog = entitlements::DefaultCatalog(),
                              .overrides = account::As<entitlements::OverrideRepository>(store)};
  return std::make_shared<tempmail::EntitlementResolverFunc>(
      [store, plans = std::move(plans)](
          const base::Context& ctx,
          std::string_view account_id) -> base::Result<entitlements::Snapshot> {
        auto account = store->AccountByID(account_id);
        if (!account) return base::Fail(account.error());
        if (account->suspended) return base::Fail(tempmail::kMailAccessDenied);
        return plans.Snapshot(ctx, account->id, "temporary-mail", account->plan_name, base::Now());
      });
}

std::shared_ptr<tempmail::Auditor> StoreAuditor(const std::shared_ptr<account::Store>& store) {
  return std::make_shared<tempmail::AuditorFunc>(
      [store](const base::Context&, const tempmail::AuditEvent& e) {
        // The store stamps its own time.
        store->AddAudit(e.account_id, e.actor.empty() ? "mail-ingress" : e.actor, e.action,
                        e.target, e.ip, e.detail);
      });
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(text, ",")) out.emplace_back(part);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<TemporaryMailRuntime>> OpenTemporaryMail(
    std::shared_ptr<account::Store> store, std::string_view database_url,
    std::string_view base_domain, std::shared_ptr<tempmail::Observer> observer,
    base::Duration expiry_interval) {
  const std::string domains = TemporaryMailDomains(base::Getenv("ZOLMER_MAIL_DOMAINS"),
                                                   base::Getenv("ZOLMER_MAIL_DOMAIN"), base_domain);

  std::shared_ptr<tempmail::Repository> repository;
  TemporaryMailRuntime::Options options{.interval = expiry_interval};
  // A URL of blanks alone counts as empty and selects the in-memory repository.
  if (const std::string url(base::TrimSpace(database_url)); !url.empty()) {
    auto pg = tempmail::NewPostgresRepository(
        base::Context::Background().WithTimeout(kTemporaryMailOpenLimit), url);
    if (!pg) return base::Fail(base::Error::Prefix("open temporary-mail repository", pg.error()));
    // Both hooks below hold a share of the repository, so it outlives every call to them even if
    // the service is released first.
    std::shared_ptr<tempmail::PostgresRepository> shared = std::move(*pg);
    options.close = [shared] { shared->Close(); };
    options.ping = [shared](const base::Context& ctx) { return shared->Ping(ctx); };
    repository = shared;
  } else {
    repository = tempmail::NewMemoryRepository();
  }

  auto service = tempmail::NewService(repository, StoreEntitlements(store), {domains});
  if (!service) {
    // No runtime exists yet whose Close would run this hook, so the repository is released here
    // before the error is returned.
    if (options.close) options.close();
    return base::Fail(service.error());
  }
  (*service)->auditor = StoreAuditor(store);
  (*service)->observer = std::move(observer);
  (*service)->ReserveLocalParts(SplitList(base::Getenv("ZOLMER_MAIL_RESERVED_LOCAL_PARTS")));
  // Every hook is in place before the loop starts and before anyone else sees the service.
  return std::make_unique<TemporaryMailRuntime>(std::move(*service), std::move(options));
}

}  // namespace zolmer::cloud
