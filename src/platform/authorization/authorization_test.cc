/*
 * Pins the role table by comparing the expected owner, admin and member answers for each
 * permission with Allowed, then checks that Require turns the same kind of answer into success or
 * kPermissionDenied. Matching is exact, so near misses in case or spacing must hold nothing.
 */
#include "platform/authorization/authorization.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::platform::authorization {
namespace {

TEST(AuthorizationTest, RoleTable) {
  struct Row {
    const char* permission;
    bool owner, admin, member;
  };
  // Rows stand in the order AllPermissions returns, because the loop pairs the two by index; a new
  // permission needs its row at the same position.
  const Row rows[] = {
      {"workspace.read", true, true, true},   {"workspace.delete", true, false, false},
      {"tunnels.read", true, true, true},     {"tunnels.manage", true, true, false},
      {"policies.manage", true, true, false}, {"domains.manage", true, true, false},
      {"keys.manage", true, true, false},     {"members.manage", true, true, false},
      {"billing.manage", true, false, false}, {"audit.read", true, true, true},
      {"identity.manage", true, true, false}, {"mailboxes.read", true, true, true},
      {"mailboxes.create", true, true, true}, {"mailboxes.manage", true, true, false},
  };
  // Fatal on a mismatch, since a shorter AllPermissions would be indexed past its end below.
  ASSERT_EQ(AllPermissions().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(AllPermissions()[i], r.permission);
    EXPECT_EQ(Allowed("owner", r.permission), r.owner) << r.permission;
    EXPECT_EQ(Allowed("admin", r.permission), r.admin) << r.permission;
    EXPECT_EQ(Allowed("member", r.permission), r.member) << r.permission;
    for (const char* role : {"", "Owner", "ADMIN", " member", "member ", "operator"}) {
      EXPECT_FALSE(Allowed(role, r.permission)) << role << " " << r.permission;
    }
  }
  // Tried with owner, which holds every row above, so a refusal can only come from the
  // permission's text.
  for (const char* p : {"", "Workspace.read", "workspace.read ", "workspace", "*"}) {
    EXPECT_FALSE(Allowed("owner", p)) << p;
  }
}

TEST(AuthorizationTest, RequireLooksOnlyAtTheRole) {
  Principal member{.identity_id = "id1", .account_id = "acct", .email = "a@b", .role = "member"};
  EXPECT_TRUE(Require(member, kMailboxesCreate).has_value());
  auto denied = Require(member, kMailboxesManage);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Is(kPermissionDenied));
  EXPECT_EQ(denied.error().message(), "authorization: permission denied");

  // The high auth_level must not win billing.manage, which the table gives to owner alone.
  Principal service{.service_account_id = "sa1",
                    .account_id = "acct",
                    .email = "service-account:sa1",
                    .role = "admin",
                    .auth_level = 99};
  EXPECT_TRUE(Require(service, kMailboxesManage).has_value());
  EXPECT_FALSE(Require(service, kBillingManage).has_value());
  // A default principal has an empty role, so even workspace.read is refused.
  EXPECT_FALSE(Require(Principal{}, kWorkspaceRead).has_value());
}

}  // namespace
}  // namespace zolmer::platform::authorization
