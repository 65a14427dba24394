// Runs the directory contract over a small reference implementation written from it, so the
// suite is known to pass for a correct directory and to exercise every rule.
#include "platform/routing/directory_contract.h"

#include <map>
#include <mutex>

namespace zolmer::platform::routing {
namespace {

// Keeps names and ports in two maps under one mutex, held for the whole of each check and update,
// which makes the operations atomic. Expiry is judged solely by the times callers pass in.
class ReferenceDirectory : public Directory {
 public:
  base::Result<LeaseClaim> Claim(const Lease& lease, base::Time now) override {
    // Needs no lock, as it reads only the arguments. The error is wrapped again because the check
    // returns a different Result type.
    if (auto ok = CheckClaim(lease, now); !ok) return base::Fail(ok.error());
    std::lock_guard lock(mu_);
    auto it = names_.find(lease.name);
    if (it != names_.end() && IsLive(it->second.expires_at, now) &&
        HolderKeeps(it->second.session_id, lease.session_id)) {
      return LeaseClaim{it->second, false};
    }
    // Reached when the name is free, its lease has expired, or the claimant wins; the old entry is
    // replaced whole.
    names_[lease.name] = lease;
    return LeaseClaim{lease, true};
  }

  base::Result<TCPLeaseClaim> ClaimTCP(const TCPLease& lease, int low, int high,
                                       base::Time now) override {
    if (auto ok = CheckTCPClaim(lease, low, high, now); !ok) return base::Fail(ok.error());
    std::lock_guard lock(mu_);
    // After this only live leases remain, so the loops below need no expiry check and a port
    // present in the map is a taken one.
    std::erase_if(ports_, [&](const auto& entry) { return !IsLive(entry.second.expires_at, now); });
    for (auto& [port, held] : ports_) {
      if (held.name != lease.name) continue;
      if (HolderKeeps(held.session_id, lease.session_id)) return TCPLeaseClaim{held, false};
      held = lease;
      // The assignment has just overwritten the port with the caller's ignored value, so it is
      // restored from the map key.
      held.port = port;
      return TCPLeaseClaim{held, true};
    }
    // Ascending order yields the lowest free port, and the checked limit of 65535 keeps the
    // counter from overflowing.
    for (int port = low; port <= high; ++port) {
      if (ports_.contains(port)) continue;
      TCPLease mine = lease;
      mine.port = port;
      ports_[port] = mine;
      return TCPLeaseClaim{mine, true};
    }
    return base::Fail(kLeaseUnavailable);
  }

  base::Result<std::optional<Lease>> Lookup(std::string_view name, base::Time now) override {
    std::lock_guard lock(mu_);
    // The map's default comparison takes only std::string keys, hence the temporary copy.
    auto it = names_.find(std::string(name));
    // An expired lease is reported as absent but stays in the map, so that Renew can still find
    // it.
    if (it == names_.end() || !IsLive(it->second.expires_at, now)) return std::nullopt;
    return it->second;
  }

  base::Result<std::optional<TCPLease>> LookupTCP(int port, base::Time now) override {
    std::lock_guard lock(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end() || !IsLive(it->second.expires_at, now)) return std::nullopt;
    return it->second;
  }

  base::Result<void> Release(std::string_view name, std::string_view relay_id,
                             std::string_view session_id) override {
    std::lock_guard lock(mu_);
    auto it = names_.find(std::string(name));
    if (it != names_.end() && Holds(it->second, relay_id, session_id)) names_.erase(it);
    return {};
  }

  base::Result<void> ReleaseTCP(int port, std::string_view relay_id,
                                std::string_view session_id) override {
    std::lock_guard lock(mu_);
    auto it = ports_.find(port);
    if (it != ports_.end() && Holds(it->second, relay_id, session_id)) ports_.erase(it);
    return {};
  }

  base::Result<bool> Renew(std::string_view name, std::string_view relay_id,
                           std::string_view session_id, base::Time expires_at) override {
    std::lock_guard lock(mu_);
    auto it = names_.find(std::string(name));
    // Expiry is deliberately not tested here, since a holder may renew late.
    if (it == names_.end() || !Holds(it->second, relay_id, session_id)) return false;
    it->second.expires_at = expires_at;
    return true;
  }

  base::Result<bool> RenewTCP(int port, std::string_view relay_id, std::string_view session_id,
                              base::Time expires_at) override {
    std::lock_guard lock(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end() || !Holds(it->second, relay_id, session_id)) return false;
    it->second.expires_at = expires_at;
    return true;
  }

 private:
  // Shared by release and renewal for both lease types; the relay and the session must both match.
  template <typename L>
  static bool Holds(const L& lease, std::string_view relay_id, std::string_view session_id) {
    return lease.relay_id == relay_id && lease.session_id == session_id;
  }

  // Guards both maps.
  std::mutex mu_;
  std::map<std::string, Lease> names_;
  std::map<int, TCPLease> ports_;
};

// Declares no kOwnClock, so the suite steers time through the arguments and compares expiries
// exactly.
struct ReferenceFactory {
  static std::shared_ptr<Directory> New() { return std::make_shared<ReferenceDirectory>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Reference, DirectoryContract, ::testing::Types<ReferenceFactory>);

}  // namespace
}  // namespace zolmer::platform::routing
