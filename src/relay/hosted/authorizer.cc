/*
 * Connects the relay's authorizer interface to the tunnel service, with the account store
 * underneath. An Authorize call moves to the blocking pool, runs the service over the repository,
 * and comes back as an outcome that RefusalFor turns into a text and a retry flag. The repository
 * sorts store errors into refusals and outages at the point where they arise, and the retry flag
 * rests on that sorting.
 */
#include "relay/hosted/authorizer.h"

#include <fmt/format.h>

#include "account/errors.h"
#include "net/blocking.h"

namespace zolmer::relay::hosted {

namespace tunnels = product::tunnels;

namespace {

// A refusal of the store is final; anything else (a connection lost, a timeout) is an outage.
base::Error Classify(const base::Error& err, std::initializer_list<const base::Error*> refusals) {
  // A listed refusal is returned unchanged, so that callers can still match it with Is.
  for (const base::Error* r : refusals) {
    if (err.Is(*r)) return err;
  }
  // The wrap keeps the store's own text in the message and makes Is(kStoreUnavailable) hold, which
  // is what RefusalFor tests to mark a refusal retryable.
  return base::Error::Wrap(tunnels::kStoreUnavailable.message() + ": " + err.message(),
                           tunnels::kStoreUnavailable);
}

class AccountKeys final : public Authorizer {
 public:
  explicit AccountKeys(std::shared_ptr<account::TunnelAccountStore> store)
      : repository_(std::move(store)), service_(repository_) {}

  bool HostsWorkspaces() const override { return true; }

  net::Task<Authorization> Authorize(std::string token, std::vector<std::string> routes,
                                     std::string client_ip) override {
    // The lambda may capture by reference: the parameters were taken by value and live in the
    // coroutine frame while it is suspended.
    tunnels::Service::Outcome outcome =
        co_await net::Blocking([&] { return service_.Authorize(token, routes, client_ip); });
    Authorization out;
    Refused refused = RefusalFor(outcome);
    // An empty text means accepted, so a new refusal added to RefusalFor must carry a text or it
    // would let the agent in.
    if (!refused.text.empty()) {
      out.reason = std::move(refused.text);
      out.retryable = refused.retryable;
      co_return out;
    }
    out.allowed = true;
    out.account_id = outcome.result.publisher.account_id;
    out.names = std::move(outcome.result.names);
    co_return out;
  }

  net::Task<void> Release(std::string account_id, std::vector<std::string> names) override {
    // With no account or no names there is nothing to hand back, and the trip to the blocking pool
    // is saved.
    if (account_id.empty() || names.empty()) co_return;
    co_await net::Blocking([&] {
      service_.Release(account_id, names);
      return 0;
    });
  }

 private:
  // Must stay declared before service_, which is constructed from it: members are initialised in
  // declaration order.
  AccountTunnelRepository repository_;
  tunnels::Service service_;
};

}  // namespace

// A key that may not publish, or may not be used from client_ip, still gives a success here with
// the matching flag false; acting on the flags is left to the caller.
base::Result<tunnels::Repository::Authenticated> AccountTunnelRepository::AuthenticatePublisher(
    std::string_view key, std::string_view client_ip) {
  auto keyed = store_->AccountByKey(key);
  if (!keyed)
    return base::Fail(Classify(keyed.error(), {&account::kInvalidAPIKey, &account::kNotFound}));
  Authenticated out;
  out.publisher.account_id = keyed->account.id;
  out.publisher.slug = keyed->account.slug;
  out.publisher.plan = keyed->account.plan_name;
  out.publisher.entitlements = keyed->account.Entitlements();
  out.credential.can_publish = keyed->key.CanPublish();
  out.credential.network_allowed = keyed->key.AllowsIP(client_ip);
  return out;
}

// A full quota and a taken name are translated to the tunnel errors RefusalFor knows. An unknown
// account or a bad slug passes through as it is, and what remains counts as an outage.
base::Result<void> AccountTunnelRepository::ClaimPublicName(std::string_view account_id,
                                                            std::string_view public_name) {
  auto claimed = store_->ClaimName(account_id, public_name);
  if (claimed) return {};
  const base::Error& err = claimed.error();
  if (err.Is(account::kTunnelLimit)) return base::Fail(tunnels::kActiveTunnelQuota);
  if (err.Is(account::kNameTaken)) return base::Fail(tunnels::kPublicNameReserved);
  return base::Fail(Classify(err, {&account::kNotFound, &account::kInvalidSlug}));
}

base::Result<void> AccountTunnelRepository::ReleasePublicName(std::string_view account_id,
                                                              std::string_view public_name) {
  return store_->ReleaseName(account_id, public_name);
}

Refused RefusalFor(const tunnels::Service::Outcome& outcome) {
  if (!outcome.error) return {};
  const base::Error& err = *outcome.error;
  if (err.Is(tunnels::kInvalidCredential)) {
    return {"invalid or expired API key \u2014 copy a fresh one from your dashboard", false};
  }
  if (err.Is(tunnels::kCredentialReadOnly)) {
    return {"this key is read-only \u2014 it can't publish tunnels", false};
  }
  if (err.Is(tunnels::kCredentialNetworkDenied)) {
    return {"this key is not allowed from your network", false};
  }
  if (err.Is(tunnels::kActiveTunnelQuota)) {
    // The publisher must be filled in even on this refusal: plan "free" with a limit of 3 reads
    // "the free plan allows 3".
    const auto& p = outcome.result.publisher;
    return {fmt::format("tunnel limit reached \u2014 the {} plan allows {}. Stop a tunnel or "
                        "upgrade to Pro.",
                        p.plan, p.entitlements.Limit("tunnels.active")),
            false};
  }
  if (err.Is(tunnels::kPublicNameReserved)) {
    return {"that name is already taken \u2014 try a different one", false};
  }
  // A store outage: while the key was looked up the agent keeps the key text it would have seen,
  // but may try again; the same for a claim that failed for the store's sake.
  const bool outage = err.Is(tunnels::kStoreUnavailable);
  if (outage && outcome.result.publisher.account_id.empty()) {
    return {"invalid or expired API key \u2014 copy a fresh one from your dashboard", true};
  }
  // Reached by an outage after the key was resolved, which is retryable, and by errors not matched
  // above, which are final.
  return {"could not publish that route", outage};
}

std::shared_ptr<Authorizer> NewAccountAuthorizer(
    std::shared_ptr<account::TunnelAccountStore> store) {
  return std::make_shared<AccountKeys>(std::move(store));
}

}  // namespace zolmer::relay::hosted
