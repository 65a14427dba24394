// PgStore: workspace members and invitations. A member is three rows written together: its
// identity, the member row and the workspace link. Only the digest of an invitation token is
// stored; acceptance is one conditional update that clears it, so a token works once.

#include <fmt/format.h>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace {

// The member columns as scanned; a legacy plain token is shown by its digest, never in clear.
constexpr std::string_view kMemberColumns =
    "id, account_id, email, password_hash, role, status, "
    "COALESCE(invite_token_hash, encode(sha256(convert_to(invite_token, 'UTF8')), 'hex')), "
    "created_at, identity_id, email_verified_at";

// The numbers are positions in kMemberColumns, so the two must change together; identity_id sits
// at 8, after created_at at 7. A NULL email_verified_at becomes a zero time, while a time that
// cannot be parsed fails the whole row. Position 6 is a digest, so the invite_token of a scanned
// member cannot be used to accept the invitation.
base::Result<Member> ScanMember(const PgRows& rows, int r) {
  auto created = pgsql::ReadTime(rows, r, 7);
  if (!created) return base::Fail(created.error());
  auto verified = pgsql::ReadTime(rows, r, 9);
  if (!verified) return base::Fail(verified.error());
  return Member{.id = rows.Str(r, 0),
                .identity_id = rows.Str(r, 8),
                .account_id = rows.Str(r, 1),
                .email = rows.Str(r, 2),
                .password_hash = rows.Str(r, 3),
                .role = rows.Str(r, 4),
                .status = rows.Str(r, 5),
                .invite_token = rows.Str(r, 6),
                .created_at = *created,
                .email_verified_at = *verified};
}

// The normalised e-mail of a new member, which must contain "@".
base::Result<std::string> MemberEmail(std::string_view email) {
  std::string e = NormalizeName(email);
  if (e.find('@') == std::string::npos || !pgsql::Bindable(e)) return base::Fail(kInvalidEmail);
  return e;
}

// What a new member's rows hold.
struct NewMember {
  // Its invite_token stays empty while the rows are written; the digest travels separately in the
  // next field.
  Member m;
  std::string token_digest;  // empty for a provisioned member
};

// Writes the three rows of a member in tx. An insert of the identity or the member row fails
// only as "email already registered", whatever the cause; the link row's error is returned as
// it came.
base::Result<void> InsertMember(PgTx& tx, const base::Context& ctx, const NewMember& n) {
  // The caller owns the transaction. PostgreSQL refuses further statements in a transaction after
  // one has failed, so on an error the caller must return without committing, which also takes
  // back the rows already written.
  const Member& m = n.m;
  // The password starts empty and is filled in by AcceptInvite. $4 serves as both created_at and
  // updated_at, and a zero email_verified_at goes in as NULL, which marks the address as
  // unconfirmed.
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO identities (id, email, password_hash, email_verified_at, "
                       "created_at, updated_at) VALUES ($1, $2, '', $3, $4, $4)",
                       {pgsql::Text(m.identity_id), pgsql::Text(m.email),
                        pgsql::Time(m.email_verified_at), pgsql::Time(m.created_at)});
      !r) {
    return base::Fail(kEmailTaken);
  }
  // The plain invite_token column is always written as NULL, and only the digest is kept. An empty
  // digest, as for a provisioned member, becomes NULL too, so no token lookup can match that row.
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO members (id, identity_id, account_id, email, password_hash, "
                       "role, status, invite_token, invite_token_hash, created_at, "
                       "email_verified_at) VALUES ($1, $2, $3, $4, '', $5, $6, NULL, $7, $8, $9)",
                       {pgsql::Text(m.id), pgsql::Text(m.identity_id), pgsql::Text(m.account_id),
                        pgsql::Text(m.email), pgsql::Text(m.role), pgsql::Text(m.status),
                        pgsql::TextOrNull(n.token_digest), pgsql::Time(m.created_at),
                        pgsql::Time(m.email_verified_at)});
      !r) {
    return base::Fail(kEmailTaken);
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO account_identities (account_id, identity_id, role, status, "
                       "created_at) VALUES ($1, $2, $3, $4, $5)",
                       {pgsql::Text(m.account_id), pgsql::Text(m.identity_id), pgsql::Text(m.role),
                        pgsql::Text(m.status), pgsql::Time(m.created_at)});
      !r) {
    return base::Fail(r.error());
  }
  return {};
}

using pgsql::Bindable;

// The token as compared with the column that predates digests; NULL (matching nothing) when the
// database could not hold it.
PgParam LegacyToken(std::string_view token) {
  return Bindable(token) ? pgsql::Text(token) : PgParam{};
}

}  // namespace

// Invites a member: checks the workspace and the address, makes an id and a token, then writes the
// three rows in one transaction. The two checks run before the transaction and only give early
// answers; a competing insert in between is still caught by InsertMember.
base::Result<Member> PgStore::AddMember(std::string_view account_id, std::string_view email_in,
                                        std::string_view role) {
  auto email = MemberEmail(email_in);
  if (!email) return base::Fail(email.error());
  // An id that cannot be bound cannot belong to a stored workspace, so it gets the same answer as
  // an unknown one.
  if (!pgsql::Bindable(account_id)) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  auto exists = pool_->Exec(ctx, "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = $1)",
                            {pgsql::Text(account_id)});
  // A query that fails is answered like a missing workspace here, whereas ProvisionMember passes
  // the database error on.
  if (!exists || !exists->Bool(0, 0)) return base::Fail(kNotFound);
  // A failed check counts as no match; the unique indexes decide in the end.
  auto taken =
      pool_->Exec(ctx, "SELECT EXISTS (SELECT 1 FROM identities WHERE lower(email) = lower($1))",
                  {pgsql::Text(*email)});
  if (taken && taken->Bool(0, 0)) return base::Fail(kEmailTaken);
  // One random id serves both the member and its identity. The two columns are still separate, so
  // later code must join on identity_id and not assume that they are equal: older rows may differ.
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  auto token = RandID();
  if (!token) return base::Fail(token.error());
  // email_verified_at is left zero because nobody has yet shown that they receive mail at this
  // address; AcceptInvite sets it.
  NewMember n{.m = Member{.id = *id,
                          .identity_id = *id,
                          .account_id = std::string(account_id),
                          .email = *email,
                          .role = NormalizeRole(role),
                          .status = std::string(kMemberInvited),
                          .created_at = Now()},
              .token_digest = platform::identity::HashOpaqueToken(*token)};
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Leaving without a commit drops the transaction and rolls it back, so a refused member insert
  // does not leave its identity behind.
  if (auto r = InsertMember(*tx, ctx, n); !r) return base::Fail(r.error());
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  // The plain token is handed out only after the commit and only in this return value. The
  // database holds just its digest, so the token cannot be read back later.
  n.m.invite_token = std::move(*token);
  return std::move(n.m);
}

// Adds a member who is active at once, with a confirmed address and no invitation. The password
// hash stays empty in both rows, and since there is no token, AcceptInvite cannot set it for this
// member.
base::Result<Member> PgStore::ProvisionMember(std::string_view account_id,
                                              std::string_view email_in, std::string_view role) {
  auto email = MemberEmail(email_in);
  if (!email) return base::Fail(email.error());
  if (!pgsql::Bindable(account_id)) return base::Fail(kNotFound);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  const base::Time now = Now();
  // The same instant is used for creation and confirmation, so the two columns agree exactly.
  // token_digest is not set and therefore ends up as NULL.
  const NewMember n{.m = Member{.id = *id,
                                .identity_id = *id,
                                .account_id = std::string(account_id),
                                .email = *email,
                                .role = NormalizeRole(role),
                                .status = std::string(kMemberActive),
                                .created_at = now,
                                .email_verified_at = now}};
  const auto ctx = pgsql::OperationContext();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Runs inside the transaction that writes the rows, and keeps a failing database apart from a
  // workspace that does not exist.
  auto exists = tx->Exec(ctx, "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = $1)",
                         {pgsql::Text(account_id)});
  if (!exists) return base::Fail(exists.error());
  if (!exists->Bool(0, 0)) return base::Fail(kNotFound);
  if (auto r = InsertMember(*tx, ctx, n); !r) return base::Fail(r.error());
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  return n.m;
}

// Oldest member first, with the id settling equal times so that the order is stable. A failed
// query gives an empty list, and a row that cannot be scanned is left out without hiding the
// others.
std::vector<Member> PgStore::MembersForAccount(std::string_view account_id) {
  std::vector<Member> out;
  if (!pgsql::Bindable(account_id)) return out;
  auto rows = pool_->Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM members WHERE account_id = $1 "
                                      "ORDER BY created_at, id",
                                      kMemberColumns),
                          {pgsql::Text(account_id)});
  if (!rows) return out;
  for (int r = 0; r < rows->Size(); ++r) {
    if (auto m = ScanMember(*rows, r)) out.push_back(std::move(*m));
  }
  return out;
}

// Looks an invitation up without using it. The token is hashed and compared with the digest
// column, and also compared as it is with the older plain column. An unknown token, a failed query
// and an unreadable row all give kNotFound, and the member returned carries the digest, not the
// token.
base::Result<Member> PgStore::MemberByInviteToken(std::string_view token) {
  if (token.empty()) return base::Fail(kNotFound);
  auto rows = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("SELECT {} FROM members WHERE invite_token_hash = $1 OR invite_token = $2",
                  kMemberColumns),
      {pgsql::Text(platform::identity::HashOpaqueToken(token)), LegacyToken(token)});
  if (!rows || rows->Size() == 0) return base::Fail(kNotFound);
  auto m = ScanMember(*rows, 0);
  if (!m) return base::Fail(kNotFound);
  return m;
}

// Turns an invited member into an active one. The update of the member row finds the token, clears
// it and returns the new row in one statement; the identity and the link row are then brought into
// line using the ids that row gives. All of it commits together, so a failure part way leaves the
// invitation usable.
base::Result<Member> PgStore::AcceptInvite(std::string_view token, std::string_view password) {
  if (token.empty()) return base::Fail(kNotFound);
  // bcrypt is slow by design, so the hash is made before the transaction begins and no row lock is
  // held while it runs.
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  const auto ctx = pgsql::OperationContext();
  const base::Time now = Now();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Of two racing acceptances the second waits for the first and then matches no row, since the
  // token columns are cleared.
  auto rows = tx->Exec(ctx,
                       fmt::format("UPDATE members SET password_hash = $3, status = 'active', "
                                   "invite_token = NULL, invite_token_hash = NULL, "
                                   "email_verified_at = $4 "
                                   "WHERE invite_token_hash = $1 OR invite_token = $2 "
                                   "RETURNING {}",
                                   kMemberColumns),
                       {pgsql::Text(platform::identity::HashOpaqueToken(token)), LegacyToken(token),
                        pgsql::Text(*hash), pgsql::Time(now)});
  if (!rows) return base::Fail(rows.error());
  // An unknown token and one already used look the same here, since using a token clears both
  // columns.
  if (rows->Size() == 0) return base::Fail(kNotFound);
  // RETURNING gives the row after the update, so status is already active and invite_token comes
  // back empty.
  auto m = ScanMember(*rows, 0);
  if (!m) return base::Fail(m.error());
  // The identity gets the same hash and the same time as the member row. VerifyMemberLogin reads
  // the hash in members, so code that changes a password has to keep the two copies equal.
  if (auto r = tx->Exec(ctx,
                        "UPDATE identities SET password_hash = $2, email_verified_at = $3, "
                        "updated_at = $3 WHERE id = $1",
                        {pgsql::Text(m->identity_id), pgsql::Text(*hash), pgsql::Time(now)});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Exec(ctx,
                        "UPDATE account_identities SET status = 'active' "
                        "WHERE account_id = $1 AND identity_id = $2",
                        {pgsql::Text(m->account_id), pgsql::Text(m->identity_id)});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  return m;
}

// Signs a member in by e-mail and password. Only active rows are considered, so someone invited
// who has not accepted yet is refused like an unknown address. Each refusal is kBadLogin, which
// tells the caller nothing about the cause.
base::Result<Member> PgStore::VerifyMemberLogin(std::string_view email, std::string_view password) {
  auto rows = pool_->Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM members WHERE lower(email) = $1 "
                                      "AND status = 'active' LIMIT 1",
                                      kMemberColumns),
                          {pgsql::Text(Bindable(email) ? NormalizeName(email) : "")});
  // Stays empty when the query fails, no row matches or the row cannot be scanned; all three then
  // take the same path below.
  std::optional<Member> found;
  if (rows && rows->Size() > 0) {
    if (auto m = ScanMember(*rows, 0)) found = std::move(*m);
  }
  if (!found) {
    // As long as a real comparison, so that unknown addresses cannot be told apart.
    PasswordMatches("", password);
    return base::Fail(kBadLogin);
  }
  if (!PasswordMatches(found->password_hash, password)) return base::Fail(kBadLogin);
  return std::move(*found);
}

// Takes a member out of one workspace, in one transaction: the member row, its sessions there and
// the link row, then the identity if nothing else uses it. Someone who also belongs to another
// workspace, or owns one, keeps the identity and the sessions held there.
base::Result<void> PgStore::RemoveMember(std::string_view account_id, std::string_view member_id) {
  if (!Bindable(account_id) || !Bindable(member_id)) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The member row has to go first: it yields the identity_id for the later deletes, and while it
  // existed the NOT EXISTS test on members would keep the identity. Matching account_id as well
  // stops one workspace from removing another's member by id.
  auto removed = tx->Exec(ctx,
                          "DELETE FROM members WHERE id = $2 AND account_id = $1 "
                          "RETURNING identity_id",
                          {pgsql::Text(account_id), pgsql::Text(member_id)});
  if (!removed) return base::Fail(removed.error());
  if (removed->Size() == 0) return base::Fail(kNotFound);
  // Both statements below number their parameters alike, $1 for the workspace and $2 for the
  // identity, so one list serves them.
  const PgParams both = {pgsql::Text(account_id), removed->Str(0, 0)};
  for (std::string_view sql :
       {"DELETE FROM sessions WHERE account_id = $1 AND identity_id = $2",
        "DELETE FROM account_identities WHERE account_id = $1 AND identity_id = $2"}) {
    if (auto r = tx->Exec(ctx, sql, both); !r) return base::Fail(r.error());
  }
  // An identity nothing refers to any more goes, and with it (by cascade) its tokens, second
  // factor, passkeys, ceremonies and remaining sessions.
  if (auto r = tx->Exec(ctx,
                        "DELETE FROM identities i WHERE i.id = $1 "
                        "AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.identity_id = i.id) "
                        "AND NOT EXISTS (SELECT 1 FROM members m WHERE m.identity_id = i.id)",
                        {removed->Str(0, 0)});
      !r) {
    return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

// The role is stored in three places: the member row, the workspace link and each session. All
// three change in one transaction, so a session that is already open carries the new role without
// a new login, and no reader sees only some of them changed.
base::Result<void> PgStore::UpdateMemberRole(std::string_view account_id,
                                             std::string_view member_id, std::string_view role) {
  const std::string normalized = NormalizeRole(role);
  if (!Bindable(account_id) || !Bindable(member_id)) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The member id names the row, but the link and the sessions are keyed by identity, so the
  // statement returns that id. No row back means the member is unknown or belongs to another
  // workspace.
  auto updated = tx->Exec(ctx,
                          "UPDATE members SET role = $3 WHERE account_id = $1 AND id = $2 "
                          "RETURNING identity_id",
                          {pgsql::Text(account_id), pgsql::Text(member_id), normalized});
  if (!updated) return base::Fail(updated.error());
  if (updated->Size() == 0) return base::Fail(kNotFound);
  // The order follows the placeholders of both statements below: workspace, identity, role.
  const PgParams args = {pgsql::Text(account_id), updated->Str(0, 0), normalized};
  for (std::string_view sql :
       {"UPDATE account_identities SET role = $3 WHERE account_id = $1 AND identity_id = $2",
        "UPDATE sessions SET role = $3 WHERE account_id = $1 AND identity_id = $2"}) {
    if (auto r = tx->Exec(ctx, sql, args); !r) return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

}  // namespace zolmer::account
