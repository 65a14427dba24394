/*
 * Checks whether a claim's fields, expiry and port range are usable. Any failure yields the same
 * kLeaseUnavailable, so the caller cannot tell which part was at fault; an empty account_id
 * passes.
 */
#include "platform/routing/directory.h"

namespace zolmer::platform::routing {

const base::Error kLeaseUnavailable = base::Error::New("routing: lease unavailable");

namespace {

bool Complete(std::string_view name, std::string_view relay_id, std::string_view internal_url,
              std::string_view session_id) {
  return !name.empty() && !relay_id.empty() && !internal_url.empty() && !session_id.empty();
}

}  // namespace

base::Result<void> CheckClaim(const Lease& lease, base::Time now) {
  if (!Complete(lease.name, lease.relay_id, lease.internal_url, lease.session_id) ||
      !IsLive(lease.expires_at, now)) {
    return base::Fail(kLeaseUnavailable);
  }
  return {};
}

// Both bounds are inclusive, so low == high, such as 40000 to 40000, is a valid range of one port.
base::Result<void> CheckTCPClaim(const TCPLease& lease, int low, int high, base::Time now) {
  if (!Complete(lease.name, lease.relay_id, lease.internal_url, lease.session_id) ||
      !IsLive(lease.expires_at, now) || low < 1 || high > 65535 || low > high) {
    return base::Fail(kLeaseUnavailable);
  }
  return {};
}

}  // namespace zolmer::platform::routing
