/*
 * Decides whether a role carries a permission, using a fixed table held in memory. Require asks
 * Allowed, which looks up the role's row and searches its permissions, and turns a refusal into
 * kPermissionDenied.
 */
#include "platform/authorization/authorization.h"

#include <algorithm>

namespace zolmer::platform::authorization {

const base::Error kPermissionDenied = base::Error::New("authorization: permission denied");

namespace {

struct RoleRow {
  std::string_view role;
  std::vector<Permission> permissions;
};

// Built once, read without locks afterwards.
const std::vector<RoleRow>& Table() {
  // The owner row copies AllPermissions, so a permission added there reaches owners by itself,
  // while the other rows must be edited by hand. Admins hold 12 of the 14, all but
  // kWorkspaceDelete and kBillingManage.
  static const std::vector<RoleRow> table = {
      {kOwner, AllPermissions()},
      {kAdmin,
       {kWorkspaceRead, kTunnelsRead, kTunnelsManage, kPoliciesManage, kDomainsManage, kKeysManage,
        kMembersManage, kAuditRead, kIdentityManage, kMailboxesRead, kMailboxesCreate,
        kMailboxesManage}},
      {kMember, {kWorkspaceRead, kTunnelsRead, kAuditRead, kMailboxesRead, kMailboxesCreate}},
  };
  return table;
}

}  // namespace

const std::vector<Permission>& AllPermissions() {
  static const std::vector<Permission> all = {
      kWorkspaceRead,  kWorkspaceDelete, kTunnelsRead,     kTunnelsManage,  kPoliciesManage,
      kDomainsManage,  kKeysManage,      kMembersManage,   kBillingManage,  kAuditRead,
      kIdentityManage, kMailboxesRead,   kMailboxesCreate, kMailboxesManage};
  return all;
}

bool Allowed(std::string_view role, std::string_view permission) {
  for (const auto& row : Table()) {
    if (row.role != role) continue;
    return std::find(row.permissions.begin(), row.permissions.end(), permission) !=
           row.permissions.end();
  }
  // A role without a row gets nothing, so a misspelt or new role is refused until it is added to
  // the table.
  return false;
}

base::Result<void> Require(const Principal& principal, std::string_view permission) {
  if (Allowed(principal.role, permission)) return {};
  return base::Fail(kPermissionDenied);
}

}  // namespace zolmer::platform::authorization
