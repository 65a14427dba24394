#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::platform::authorization {

// What a workspace role may do.
using Permission = std::string_view;
inline constexpr Permission kWorkspaceRead = "workspace.read";
inline constexpr Permission kWorkspaceDelete = "workspace.delete";
inline constexpr Permission kTunnelsRead = "tunnels.read";
inline constexpr Permission kTunnelsManage = "tunnels.manage";
inline constexpr Permission kPoliciesManage = "policies.manage";
inline constexpr Permission kDomainsManage = "domains.manage";
inline constexpr Permission kKeysManage = "keys.manage";
inline constexpr Permission kMembersManage = "members.manage";
inline constexpr Permission kBillingManage = "billing.manage";
inline constexpr Permission kAuditRead = "audit.read";
inline constexpr Permission kIdentityManage = "identity.manage";
inline constexpr Permission kMailboxesRead = "mailboxes.read";
inline constexpr Permission kMailboxesCreate = "mailboxes.create";
inline constexpr Permission kMailboxesManage = "mailboxes.manage";

// The fourteen permissions in the order above.
const std::vector<Permission>& AllPermissions();

// The roles of the table; any other role holds nothing.
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kMember = "member";

// The caller of a guarded operation. Only role decides; the other fields serve the caller's own
// ownership checks.
struct Principal {
  std::string identity_id;         // empty for a service account
  std::string service_account_id;  // set for a service-account token
  std::string account_id;          // the workspace acted on
  std::string email;               // or "service-account:" and the service account's id
  std::string role;
  std::int64_t auth_level = 0;
};

extern const base::Error kPermissionDenied;  // "authorization: permission denied"

// Whether the role holds the permission; both are matched exactly.
bool Allowed(std::string_view role, std::string_view permission);

// Nothing when the principal's role holds the permission, else kPermissionDenied.
base::Result<void> Require(const Principal& principal, std::string_view permission);

}  // namespace zolmer::platform::authorization
