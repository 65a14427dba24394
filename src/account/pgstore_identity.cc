// PgStore: identities, one-time identity tokens, passwords, the TOTP second factor with its
// recovery codes and replay fence, and browser sessions. Single use rests on conditional
// statements (a token, a TOTP step and a recovery code are each taken by one UPDATE whose WHERE
// clause re-checks the state it read), so several processes may share the database.

#include <fmt/format.h>

#include <algorithm>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace identity = platform::identity;

namespace {

constexpr std::string_view kIdentityColumns =
    "id, email, email_verified_at, mfa_enabled, created_at";
constexpr std::string_view kSessionColumns =
    "token, id, identity_id, account_id, email, role, created_at, last_seen_at, expires_at, "
    "absolute_expires_at, authenticated_at, mfa_at, ip_address, user_agent";
// How many times a check-and-write whose row changed between its read and its write reads again.
// Every lost attempt means another writer changed the row: a TOTP step taken meanwhile refuses
// the code on the next read, while recovery codes used at once each shorten the list.
constexpr int kConditionalAttempts = 4;
constexpr int kRecoveryAttempts = 32;
// GetSession moves last_seen_at at most this often.
constexpr base::Duration kSessionTouchInterval = std::chrono::minutes(5);

const base::Error kInvalidTokenPurpose =
    base::Error::New("account: invalid identity token purpose");

std::string TOTPLabel(std::string_view identity_id) {
  return "identity-totp:" + std::string(identity_id);
}

// A comparison instant as the server keeps it: cut (never rounded up) to the microsecond, so an
// instant just before an expiry stays before it.
PgParam At(base::Time t) { return pgsql::Time(t.Truncate(std::chrono::microseconds(1))); }

base::Result<identity::Identity> ScanIdentity(const PgRows& rows, int r) {
  auto verified = pgsql::ReadTime(rows, r, 2);
  if (!verified) return base::Fail(verified.error());
  auto created = pgsql::ReadTime(rows, r, 4);
  if (!created) return base::Fail(created.error());
  return identity::Identity{.id = rows.Str(r, 0),
                            .email = rows.Str(r, 1),
                            .email_verified_at = *verified,
                            .mfa_enabled = rows.Bool(r, 3),
                            .created_at = *created};
}

base::Result<identity::Identity> OneIdentity(base::Result<PgRows> rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return ScanIdentity(*rows, 0);
}

base::Result<Session> ScanSession(const PgRows& rows, int r) {
  Session s{.token = rows.Str(r, 0),
            .id = rows.Str(r, 1),
            .identity_id = rows.Str(r, 2),
            .account_id = rows.Str(r, 3),
            .email = rows.Str(r, 4),
            .role = rows.Str(r, 5),
            .ip_address = rows.Str(r, 12),
            .user_agent = rows.Str(r, 13)};
  base::Time* times[] = {&s.created_at,          &s.last_seen_at,     &s.expires_at,
                         &s.absolute_expires_at, &s.authenticated_at, &s.mfa_at};
  for (int i = 0; i < 6; ++i) {
    auto t = pgsql::ReadTime(rows, r, 6 + i);
    if (!t) return base::Fail(t.error());
    *times[i] = *t;
  }
  return s;
}

// Text a lookup key must be for the database to hold it; any other key matches no row.
bool Bindable(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!pgsql::Bindable(t)) return false;
  }
  return true;
}

// A display-only text as the database can hold it: invalid sequences become U+FFFD, NULs go.
std::string Repaired(std::string_view text) {
  if (pgsql::Bindable(text)) return std::string(text);
  std::string out = base::ToValidUTF8(text);
  std::erase(out, '\0');
  return out;
}

base::Result<void> NotFoundWhenNone(const base::Result<PgRows>& rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

// The stored second factor of an identity as read for a check.
struct StoredMFA {
  std::string sealed;  // totp_secret exactly as stored
  std::vector<std::string> recovery_hashes;
  bool enabled = false;
  std::int64_t last_used_step = 0;
};

base::Result<std::optional<StoredMFA>> ReadMFA(PgPool& pool, std::string_view identity_id) {
  if (!Bindable({identity_id})) return std::optional<StoredMFA>{};
  auto rows = pool.Exec(pgsql::OperationContext(),
                        "SELECT totp_secret, recovery_hashes, enabled, "
                        "last_used_step FROM identity_mfa WHERE identity_id = $1",
                        {pgsql::Text(identity_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return std::optional<StoredMFA>{};
  auto hashes = pgsql::ParseTextArray(rows->Text(0, 1));
  if (!hashes) return base::Fail(hashes.error());
  auto step = rows->Int(0, 3);
  if (!step) return base::Fail(step.error());
  return std::optional<StoredMFA>{StoredMFA{.sealed = rows->Str(0, 0),
                                            .recovery_hashes = std::move(*hashes),
                                            .enabled = rows->Bool(0, 2),
                                            .last_used_step = *step}};
}

}  // namespace

base::Result<identity::Identity> PgStore::IdentityByEmail(std::string_view email) {
  if (!Bindable({email})) return base::Fail(kNotFound);
  return OneIdentity(pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("SELECT {} FROM identities WHERE lower(email) = lower($1)", kIdentityColumns),
      {pgsql::Text(base::TrimSpace(email))}));
}

base::Result<identity::Identity> PgStore::IdentityByID(std::string_view identity_id) {
  if (!Bindable({identity_id})) return base::Fail(kNotFound);
  return OneIdentity(
      pool_->Exec(pgsql::OperationContext(),
                  fmt::format("SELECT {} FROM identities WHERE id = $1", kIdentityColumns),
                  {pgsql::Text(identity_id)}));
}

base::Result<void> PgStore::SetEmailVerified(std::string_view identity_id, base::Time at) {
  if (!Bindable({identity_id})) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  const PgParams args = {pgsql::Text(identity_id), pgsql::Time(at)};
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = NotFoundWhenNone(tx->Exec(
          ctx, "UPDATE identities SET email_verified_at = $2, updated_at = $3 WHERE id = $1",
          {pgsql::Text(identity_id), pgsql::Time(at), pgsql::Time(Now())}));
      !r) {
    return r;
  }
  // The owner and member rows mirror the identity for the logins that read them.
  for (std::string_view sql :
       {"UPDATE accounts SET email_verified_at = $2 WHERE identity_id = $1",
        "UPDATE members SET email_verified_at = $2 WHERE identity_id = $1"}) {
    if (auto r = tx->Exec(ctx, sql, args); !r) return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

base::Result<void> PgStore::SetIdentityPassword(std::string_view identity_id,
                                                std::string_view password) {
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  if (!Bindable({identity_id})) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  const PgParams args = {pgsql::Text(identity_id), pgsql::Text(*hash)};
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = NotFoundWhenNone(
          tx->Exec(ctx, "UPDATE identities SET password_hash = $2, updated_at = $3 WHERE id = $1",
                   {pgsql::Text(identity_id), pgsql::Text(*hash), pgsql::Time(Now())}));
      !r) {
    return r;
  }
  for (std::string_view sql : {"UPDATE accounts SET password_hash = $2 WHERE identity_id = $1",
                               "UPDATE members SET password_hash = $2 WHERE identity_id = $1"}) {
    if (auto r = tx->Exec(ctx, sql, args); !r) return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

base::Result<std::string> PgStore::IssueIdentityToken(std::string_view identity_id,
                                                      identity::TokenPurpose purpose,
                                                      base::Time expires_at) {
  if (purpose != identity::kVerifyEmail && purpose != identity::kResetPassword) {
    return base::Fail(kInvalidTokenPurpose);
  }
  if (!Bindable({identity_id})) return base::Fail(kNotFound);
  auto token = identity::NewOpaqueToken(identity::kIdentityTokenPrefix);
  if (!token) return base::Fail(token.error());
  const auto ctx = pgsql::OperationContext();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The identity row is locked first, so that two issues for one identity and purpose run one
  // after the other and leave a single open token.
  auto locked = tx->Exec(ctx, "SELECT 1 FROM identities WHERE id = $1 FOR NO KEY UPDATE",
                         {pgsql::Text(identity_id)});
  if (!locked) return base::Fail(locked.error());
  if (locked->Size() == 0) return base::Fail(kNotFound);
  if (auto r = tx->Exec(ctx, "DELETE FROM identity_tokens WHERE identity_id = $1 AND purpose = $2",
                        {pgsql::Text(identity_id), pgsql::Text(purpose)});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO identity_tokens (token_hash, identity_id, purpose, "
                        "expires_at, created_at) VALUES ($1, $2, $3, $4, $5)",
                        {pgsql::Text(token->digest), pgsql::Text(identity_id), pgsql::Text(purpose),
                         pgsql::Time(expires_at), pgsql::Time(Now())});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  return std::move(token->token);
}

base::Result<identity::Identity> PgStore::ConsumeIdentityToken(std::string_view token,
                                                               identity::TokenPurpose purpose,
                                                               base::Time now) {
  // One statement marks the token used and reads its identity: of two concurrent consumers the
  // second finds consumed_at set once the first commits.
  return OneIdentity(pool_->Exec(
      pgsql::OperationContext(),
      "UPDATE identity_tokens t SET consumed_at = $3 FROM identities i "
      "WHERE t.token_hash = $1 AND t.purpose = $2 AND t.consumed_at IS NULL AND t.expires_at > $3 "
      "AND i.id = t.identity_id "
      "RETURNING i.id, i.email, i.email_verified_at, i.mfa_enabled, i.created_at",
      {pgsql::Text(identity::HashOpaqueToken(token)), pgsql::Text(purpose), At(now)}));
}

base::Result<void> PgStore::SetTOTP(std::string_view identity_id, std::string_view secret,
                                    const std::vector<std::string>& recovery_hashes, bool enabled,
                                    std::int64_t last_used_step) {
  auto sealed = secrets_.Encrypt(secret, TOTPLabel(identity_id));
  if (!sealed) return base::Fail(sealed.error());
  if (!Bindable({identity_id})) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  const base::Time now = Now();
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = NotFoundWhenNone(
          tx->Exec(ctx, "UPDATE identities SET mfa_enabled = $2, updated_at = $3 WHERE id = $1",
                   {pgsql::Text(identity_id), pgsql::Bool(enabled), pgsql::Time(now)}));
      !r) {
    return r;
  }
  if (auto r = tx->Exec(
          ctx,
          "INSERT INTO identity_mfa (identity_id, totp_secret, recovery_hashes, enabled, "
          "last_used_step, confirmed_at, updated_at) "
          "VALUES ($1, $2, $3::text[], $4, $5, CASE WHEN $4 THEN $6::timestamptz END, $6) "
          "ON CONFLICT (identity_id) DO UPDATE SET totp_secret = EXCLUDED.totp_secret, "
          "recovery_hashes = EXCLUDED.recovery_hashes, enabled = EXCLUDED.enabled, "
          "last_used_step = EXCLUDED.last_used_step, confirmed_at = EXCLUDED.confirmed_at, "
          "updated_at = EXCLUDED.updated_at",
          {pgsql::Text(identity_id), pgsql::Text(*sealed), pgsql::TextArray(recovery_hashes),
           pgsql::Bool(enabled), pgsql::Int(last_used_step), pgsql::Time(now)});
      !r) {
    return base::Fail(r.error());
  }
  return tx->Commit(ctx);
}

base::Result<identity::MFAConfig> PgStore::TOTP(std::string_view identity_id) {
  auto stored = ReadMFA(*pool_, identity_id);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(kNotFound);
  StoredMFA& mfa = **stored;
  auto opened = secrets_.Decrypt(mfa.sealed, TOTPLabel(identity_id));
  if (!opened) return base::Fail(opened.error());
  if (opened->reseal) {
    // Best effort, and only over the text that was read: an enrolment written in between stays.
    if (auto resealed = secrets_.Encrypt(opened->plaintext, TOTPLabel(identity_id))) {
      (void)pool_->Exec(pgsql::OperationContext(),
                        "UPDATE identity_mfa SET totp_secret = $2, updated_at = $3 "
                        "WHERE identity_id = $1 AND totp_secret = $4",
                        {pgsql::Text(identity_id), pgsql::Text(*resealed), pgsql::Time(Now()),
                         pgsql::Text(mfa.sealed)});
    }
  }
  return identity::MFAConfig{.secret = std::move(opened->plaintext),
                             .recovery_hashes = std::move(mfa.recovery_hashes),
                             .enabled = mfa.enabled,
                             .last_used_step = mfa.last_used_step};
}

base::Result<bool> PgStore::ConsumeTOTP(std::string_view identity_id, std::string_view code,
                                        base::Time now) {
  const std::string_view trimmed = base::TrimSpace(code);
  for (int attempt = 0; attempt < kConditionalAttempts; ++attempt) {
    auto stored = ReadMFA(*pool_, identity_id);
    if (!stored || !*stored || !(*stored)->enabled) return base::Fail(kNotFound);
    const StoredMFA& mfa = **stored;
    auto opened = secrets_.Decrypt(mfa.sealed, TOTPLabel(identity_id));
    if (!opened) return base::Fail(opened.error());
    auto step = identity::TOTPMatchStep(opened->plaintext, trimmed, now);
    if (!step || *step <= mfa.last_used_step) return false;
    std::string write = mfa.sealed;
    if (opened->reseal) {
      auto resealed = secrets_.Encrypt(opened->plaintext, TOTPLabel(identity_id));
      if (!resealed) return base::Fail(resealed.error());
      write = std::move(*resealed);
    }
    // The step is taken only while the row still holds the secret the code was checked against
    // and no later step was taken: of two racing uses of one code, the second matches no row.
    auto taken = pool_->Exec(pgsql::OperationContext(),
                             "UPDATE identity_mfa SET last_used_step = $2, totp_secret = $3, "
                             "updated_at = $4 WHERE identity_id = $1 AND enabled "
                             "AND last_used_step < $2 AND totp_secret = $5",
                             {pgsql::Text(identity_id), pgsql::Int(*step), pgsql::Text(write),
                              pgsql::Time(Now()), pgsql::Text(mfa.sealed)});
    if (!taken) return base::Fail(taken.error());
    if (taken->Affected() == 1) return true;
    // Another write came first: read again; a step taken meanwhile then refuses this code.
  }
  return false;
}

base::Result<bool> PgStore::ConsumeRecoveryCode(std::string_view identity_id,
                                                std::string_view code) {
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    auto stored = ReadMFA(*pool_, identity_id);
    if (!stored || !*stored || !(*stored)->enabled) return base::Fail(kNotFound);
    const StoredMFA& mfa = **stored;
    auto rest = identity::ConsumeRecoveryCode(mfa.recovery_hashes, code);
    if (!rest) return false;
    // Written only over the list that was read, so two codes used at once both count and one
    // code used twice at once counts once.
    auto taken =
        pool_->Exec(pgsql::OperationContext(),
                    "UPDATE identity_mfa SET recovery_hashes = $2::text[], updated_at = $3 "
                    "WHERE identity_id = $1 AND enabled AND recovery_hashes = $4::text[]",
                    {pgsql::Text(identity_id), pgsql::TextArray(*rest), pgsql::Time(Now()),
                     pgsql::TextArray(mfa.recovery_hashes)});
    if (!taken) return base::Fail(taken.error());
    if (taken->Affected() == 1) return true;
  }
  return false;
}

base::Result<void> PgStore::PutSession(const Session& session) {
  const base::Time now = Now();
  Session s = session;
  if (s.id.empty()) s.id = s.token;
  if (s.identity_id.empty()) s.identity_id = s.account_id;
  if (s.created_at.IsZero()) s.created_at = now;
  if (s.last_seen_at.IsZero()) s.last_seen_at = now;
  if (s.authenticated_at.IsZero()) s.authenticated_at = now;
  if (s.absolute_expires_at.IsZero()) s.absolute_expires_at = s.expires_at;
  // A session without an expiry is stored as expired from the start (the column admits no NULL).
  const base::Time expires = s.expires_at.IsZero() ? base::Time::Unix(0) : s.expires_at;
  const base::Time absolute =
      s.absolute_expires_at.IsZero() ? base::Time::Unix(0) : s.absolute_expires_at;
  auto r = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("INSERT INTO sessions ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                  "$12, $13, $14) ON CONFLICT (token) DO UPDATE SET id = EXCLUDED.id, "
                  "identity_id = EXCLUDED.identity_id, account_id = EXCLUDED.account_id, "
                  "email = EXCLUDED.email, role = EXCLUDED.role, "
                  "last_seen_at = EXCLUDED.last_seen_at, expires_at = EXCLUDED.expires_at, "
                  "absolute_expires_at = EXCLUDED.absolute_expires_at, "
                  "authenticated_at = EXCLUDED.authenticated_at, mfa_at = EXCLUDED.mfa_at, "
                  "ip_address = EXCLUDED.ip_address, user_agent = EXCLUDED.user_agent",
                  kSessionColumns),
      {pgsql::Text(s.token), pgsql::Text(s.id), pgsql::Text(s.identity_id),
       pgsql::Text(s.account_id), pgsql::Text(s.email), pgsql::Text(s.role),
       pgsql::Time(s.created_at), pgsql::Time(s.last_seen_at), pgsql::Time(expires),
       pgsql::Time(absolute), pgsql::Time(s.authenticated_at), pgsql::Time(s.mfa_at),
       // The address and agent come from the request and are only shown: kept as far as the
       // database can hold them rather than failing the sign-in.
       Repaired(s.ip_address), Repaired(s.user_agent)});
  if (!r) return base::Fail(r.error());
  return {};
}

std::optional<Session> PgStore::GetSession(std::string_view token) {
  if (!Bindable({token})) return std::nullopt;
  const base::Time now = Now();
  const base::Duration idle = SessionIdleTimeout();
  // With a short idle timeout the sighting must move more often than every few minutes, or a
  // session in steady use would end one idle timeout after its last recorded sighting.
  const base::Duration touch = std::min<base::Duration>(kSessionTouchInterval, idle / 2);
  // One statement: the live session, with last_seen_at moved when the recorded sighting is older
  // than the touch interval (the row is written only then).
  auto rows = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("WITH live AS (SELECT {0} FROM sessions WHERE token = $1 AND expires_at > $2 "
                  "AND absolute_expires_at > $2 AND last_seen_at > $3), "
                  "touched AS (UPDATE sessions s SET last_seen_at = $2 FROM live "
                  "WHERE s.token = live.token AND s.last_seen_at < $4 AND s.expires_at > $2 "
                  "AND s.absolute_expires_at > $2 AND s.last_seen_at > $3 RETURNING s.*) "
                  "SELECT {0} FROM touched UNION ALL "
                  "SELECT {0} FROM live WHERE NOT EXISTS (SELECT 1 FROM touched)",
                  kSessionColumns),
      {pgsql::Text(token), At(now), At(now - idle), At(now - touch)});
  if (!rows || rows->Size() == 0) return std::nullopt;
  auto s = ScanSession(*rows, 0);
  if (!s) return std::nullopt;
  return std::move(*s);
}

base::Result<void> PgStore::DeleteSession(std::string_view token) {
  if (!Bindable({token})) return {};
  auto r = pool_->Exec(pgsql::OperationContext(), "DELETE FROM sessions WHERE token = $1",
                       {pgsql::Text(token)});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> PgStore::DeleteSessionsForAccount(std::string_view account_id,
                                                     std::string_view keep_token) {
  if (!Bindable({account_id})) return {};
  // A keep token the database cannot hold is no session's token.
  if (!Bindable({keep_token})) keep_token = {};
  auto r = pool_->Exec(pgsql::OperationContext(),
                       "DELETE FROM sessions WHERE account_id = $1 AND token <> $2",
                       {pgsql::Text(account_id), pgsql::Text(keep_token)});
  if (!r) return base::Fail(r.error());
  return {};
}

std::vector<Session> PgStore::SessionsForIdentity(std::string_view identity_id) {
  std::vector<Session> out;
  if (!Bindable({identity_id})) return out;
  auto rows = pool_->Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM sessions WHERE identity_id = $1 "
                                      "ORDER BY last_seen_at DESC, id",
                                      kSessionColumns),
                          {pgsql::Text(identity_id)});
  if (!rows) return out;
  for (int r = 0; r < rows->Size(); ++r) {
    auto s = ScanSession(*rows, r);
    if (!s) continue;
    s->token.clear();  // the storage token never leaves the store this way
    out.push_back(std::move(*s));
  }
  return out;
}

base::Result<void> PgStore::RevokeIdentitySession(std::string_view identity_id,
                                                  std::string_view session_id) {
  if (!Bindable({identity_id, session_id})) return base::Fail(kNotFound);
  return NotFoundWhenNone(pool_->Exec(pgsql::OperationContext(),
                                      "DELETE FROM sessions WHERE identity_id = $1 AND id = $2",
                                      {pgsql::Text(identity_id), pgsql::Text(session_id)}));
}

base::Result<void> PgStore::UpdateSessionAuthentication(std::string_view session_id,
                                                        base::Time authenticated_at,
                                                        base::Time mfa_at) {
  if (!Bindable({session_id})) return base::Fail(kNotFound);
  return NotFoundWhenNone(
      pool_->Exec(pgsql::OperationContext(),
                  "UPDATE sessions SET authenticated_at = $2, mfa_at = $3 WHERE id = $1",
                  {pgsql::Text(session_id), pgsql::Time(authenticated_at), pgsql::Time(mfa_at)}));
}

}  // namespace zolmer::account
