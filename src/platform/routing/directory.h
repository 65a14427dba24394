#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::routing {

// A public route name held by one relay for one agent session.
struct Lease {
  std::string name;
  std::string relay_id;
  std::string internal_url;  // where other relays reach the holding relay
  std::string account_id;    // may be empty
  std::string session_id;    // the holding agent session on that relay
  base::Time expires_at;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// A public TCP port held by one relay for one route.
struct TCPLease {
  int port = 0;  // 1 to 65535
  std::string name;
  std::string relay_id;
  std::string internal_url;
  std::string account_id;
  std::string session_id;
  base::Time expires_at;

  friend bool operator==(const TCPLease&, const TCPLease&) = default;
};

// The lease in force after a claim, and whether the claimant holds it.
struct LeaseClaim {
  Lease lease;
  bool held = false;
};
struct TCPLeaseClaim {
  TCPLease lease;
  bool held = false;
};

extern const base::Error kLeaseUnavailable;  // "routing: lease unavailable"

// Directory says which relay serves a public name or TCP port across a cluster. Every operation
// is atomic for its name or port. A lease is live while its expiry is strictly after the time
// given; among live claims the session id that sorts first (byte-wise) wins, whichever relay
// asked first.
class Directory {
 public:
  virtual ~Directory() = default;

  // Claims lease.name until lease.expires_at. kLeaseUnavailable when name, relay id, internal URL
  // or session id is empty or the expiry is not after now. A live lease of another session that
  // sorts before the claimant's stays and is returned with held = false; otherwise the claim
  // replaces whatever was there and is returned with held = true.
  virtual base::Result<LeaseClaim> Claim(const Lease& lease, base::Time now) = 0;

  // Claims a port of [low, high] for lease.name (lease.port is ignored). kLeaseUnavailable for
  // the same missing fields, a past expiry, a range that is not within 1 to 65535 with low <= high,
  // or no free port. A live lease of the same name is kept or taken over, on its port, as Claim
  // decides for names; otherwise the lowest port without a live lease is assigned.
  virtual base::Result<TCPLeaseClaim> ClaimTCP(const TCPLease& lease, int low, int high,
                                               base::Time now) = 0;

  // The live lease of the name or port, if any.
  virtual base::Result<std::optional<Lease>> Lookup(std::string_view name, base::Time now) = 0;
  virtual base::Result<std::optional<TCPLease>> LookupTCP(int port, base::Time now) = 0;

  // Deletes the lease when relay id and session id both match; otherwise does nothing. Only
  // storage failures are errors.
  virtual base::Result<void> Release(std::string_view name, std::string_view relay_id,
                                     std::string_view session_id) = 0;
  virtual base::Result<void> ReleaseTCP(int port, std::string_view relay_id,
                                        std::string_view session_id) = 0;

  // Moves the expiry when relay id and session id both match, even after the lease expired (as
  // long as nobody claimed it since); false when they do not match or there is no lease.
  virtual base::Result<bool> Renew(std::string_view name, std::string_view relay_id,
                                   std::string_view session_id, base::Time expires_at) = 0;
  virtual base::Result<bool> RenewTCP(int port, std::string_view relay_id,
                                      std::string_view session_id, base::Time expires_at) = 0;
};

// The rules every implementation shares, for use inside its atomic check-and-update.

// Whether a lease expiring at expires_at is live at now.
inline bool IsLive(base::Time expires_at, base::Time now) { return expires_at.After(now); }

// Nothing when a claim may proceed, kLeaseUnavailable when its fields or expiry are unusable.
base::Result<void> CheckClaim(const Lease& lease, base::Time now);
base::Result<void> CheckTCPClaim(const TCPLease& lease, int low, int high, base::Time now);

// Whether a live lease of holder_session stays against a claim of claimant_session.
inline bool HolderKeeps(std::string_view holder_session, std::string_view claimant_session) {
  return holder_session != claimant_session && holder_session < claimant_session;
}

}  // namespace zolmer::platform::routing
