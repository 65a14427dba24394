#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "account/store.h"
#include "base/clock.h"
#include "platform/entitlements/entitlements.h"
#include "relay/hooks.h"
#include "relay/policy.h"

namespace zolmer::cloud {

// How many keys each configuration cache holds at most. Domain keys come from the Host headers
// of public requests, so without a bound the cache would grow with every name a stranger sends.
inline constexpr std::size_t kMaxCacheEntries = 50'000;

// Entries of a store-backed cache: a value with its fresh and stale deadlines, at most a bound
// of keys, and one store call for all concurrent misses of a key. The mutex guards the map and
// the calls in flight; it is never held while the store is asked.
template <typename V, typename R>
class StoreCache {
 public:
  struct Entry {
    V value;
    base::Time exp;    // fresh until
    base::Time stale;  // may stand in for a failing store until
  };

  explicit StoreCache(std::size_t max_entries) : max_(max_entries == 0 ? 1 : max_entries) {}

  std::optional<Entry> Lookup(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->entry;
  }

  // Replaces the key's entry. At the bound, entries past their stale window go first, then the
  // oldest written.
  void Put(const std::string& key, V value, base::Time exp, base::Time stale, base::Time now) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (index_.size() >= max_) {
      for (auto it = order_.begin(); it != order_.end() && index_.size() >= max_;) {
        if (now < it->entry.stale) {
          ++it;
          continue;
        }
        index_.erase(it->key);
        it = order_.erase(it);
      }
      while (index_.size() >= max_) {
        index_.erase(order_.front().key);
        order_.pop_front();
      }
    }
    order_.push_back(Node{key, Entry{std::move(value), exp, stale}});
    index_.emplace(key, std::prev(order_.end()));
  }

  // ask's answer for the key; callers that miss the same key while a call is in flight share its
  // answer instead of asking again.
  R Fetch(const std::string& key, const std::function<R()>& ask) {
    std::shared_ptr<std::promise<R>> leader;
    std::shared_future<R> result;
    {
      std::lock_guard lock(mu_);
      if (auto it = flights_.find(key); it != flights_.end()) {
        result = it->second;
      } else {
        leader = std::make_shared<std::promise<R>>();
        result = leader->get_future().share();
        flights_.emplace(key, result);
      }
    }
    if (!leader) return result.get();
    std::optional<R> answer;
    try {
      answer.emplace(ask());
    } catch (...) {
      Finish(key);
      leader->set_exception(std::current_exception());
      throw;
    }
    Finish(key);
    leader->set_value(*answer);
    return std::move(*answer);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  struct Node {
    std::string key;
    Entry entry;
  };
  void Finish(const std::string& key) {
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }

  const std::size_t max_;
  mutable std::mutex mu_;
  std::list<Node> order_;  // by time of writing, oldest first
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
  std::unordered_map<std::string, std::shared_future<R>> flights_;
};

// Where the policy cache reports each answer's outcome ("fresh", "refresh", "stale",
// "expired_fail_closed"). Set once, before any cache is built; does nothing until then.
using SnapshotObserver = std::function<void(std::string_view outcome)>;
void SetSnapshotObserver(SnapshotObserver observer);
void ObserveSnapshot(std::string_view outcome);

// How long a cached answer may stand in for a failing store: ZOLMER_RELAY_SNAPSHOT_MAX_STALE
// when it is a duration of at least 30 s, else 5 minutes. Read at every call.
base::Duration SnapshotMaxStale();
base::Duration SnapshotMaxStaleFrom(std::string_view text);

// The policy that refuses every client of the name.
relay::Policy FailClosedPolicy(std::string_view name);

// A byte count for the bandwidth message: whole MB below 1 GiB, else whole GB.
std::string HumanGB(std::int64_t bytes);

// The replica count of ZOLMER_RELAY_REPLICAS (1 to 100), 1 otherwise.
int ConfiguredRelayReplicas();
int ConfiguredRelayReplicasFrom(std::string_view text);

struct CacheOptions {
  base::Clock now;  // empty: the system clock
  std::size_t max_entries = kMaxCacheEntries;
};

// A stored route policy as the relay applies it to the name.
relay::Policy RelayPolicyFrom(const account::RoutePolicy& stored, std::string_view name);

// The route policies of public names, cached over the store.
class StorePolicies final : public relay::PolicyProvider {
 public:
  struct Answer {
    std::shared_ptr<const relay::Policy> policy;  // null: the name has no policy
    std::string_view outcome;
  };

  StorePolicies(std::shared_ptr<account::RelayConfigurationRepository> store,
                CacheOptions options = {});

  // The answer from memory while fresh, else after asking the store (a blocking call).
  Answer Policy(const std::string& name);
  // Asks the store on the blocking pool only when there is no fresh entry.
  net::Task<std::shared_ptr<const relay::Policy>> PolicyFor(std::string name) override;
  std::size_t size() const { return cache_.size(); }

 private:
  std::optional<Answer> Fresh(const std::string& name, base::Time now);

  using Cache = StoreCache<std::shared_ptr<const relay::Policy>,
                           base::Result<std::optional<account::RoutePolicy>>>;
  std::shared_ptr<account::RelayConfigurationRepository> store_;
  base::Clock now_;
  Cache cache_;
};

// The public names custom domains point to, cached over the store.
class StoreDomains final : public relay::DomainResolver {
 public:
  StoreDomains(std::shared_ptr<account::RelayConfigurationRepository> store,
               CacheOptions options = {});

  // The route of a verified custom domain; nothing for any other host (a blocking call).
  std::optional<std::string> RouteForHostNow(const std::string& host);
  net::Task<std::optional<std::string>> RouteForHost(std::string host) override;
  std::size_t size() const { return cache_.size(); }

 private:
  using Cache =
      StoreCache<std::optional<std::string>, base::Result<std::optional<account::Domain>>>;
  std::shared_ptr<account::RelayConfigurationRepository> store_;
  base::Clock now_;
  Cache cache_;
};

inline constexpr std::string_view kGateUnavailable =
    "workspace configuration is temporarily unavailable; retry shortly";
inline constexpr std::string_view kGateSuspended =
    "this workspace has been suspended. Contact support if you think this is a mistake.";

struct GateOptions {
  base::Clock now;  // empty: the system clock
  std::size_t max_entries = kMaxCacheEntries;
  // The plans' quotas; the zero catalog stands for the default one.
  platform::entitlements::Catalog catalog;
};

// Whether a workspace may use its tunnels (suspension, the plan's monthly bandwidth), cached
// over the store.
class AccountGate {
 public:
  AccountGate(std::shared_ptr<account::RelayConfigurationRepository> store,
              GateOptions options = {});

  // The verdict from memory while fresh, else after asking the store (a blocking call).
  relay::GuardAnswer Check(const std::string& account_id);
  // The relay's account guard: the store is asked on the blocking pool only on a miss.
  relay::AccountGuard Guard();
  std::size_t size() const { return cache_.size(); }

 private:
  std::optional<relay::GuardAnswer> Fresh(const std::string& account_id, base::Time now);

  using Cache = StoreCache<relay::GuardAnswer, base::Result<account::AccountGate>>;
  std::shared_ptr<account::RelayConfigurationRepository> store_;
  base::Clock now_;
  platform::entitlements::Catalog catalog_;
  Cache cache_;
};

}  // namespace zolmer::cloud
