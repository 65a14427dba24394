// PgStore: passkeys and their WebAuthn ceremonies, organisation sign-on settings and logins in
// progress, and the operators' two-person break-glass requests. Every secret that is read back
// (a passkey's key and credential document, a client secret, a PKCE verifier) is sealed under a
// label naming its row. Single use and two-person approval rest on single conditional
// statements; no lock is held in the process.

#include <fmt/format.h>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace zolmer::account {

namespace identity = platform::identity;
namespace audit = platform::audit;

namespace {

// The order is a contract with ScanBreakGlass, which reads by position: text in 0 to 7, times in 8
// to 10. Columns that may be NULL before approval or execution are turned into empty strings. Both
// UPDATE statements use the same list in RETURNING, so a new column has to be added here and in
// the scan together.
constexpr std::string_view kBreakGlassColumns =
    "id, COALESCE(account_id, ''), action, reason, requested_by, COALESCE(approved_by, ''), "
    "COALESCE(executed_by, ''), status, created_at, expires_at, executed_at";

// The part ("public" or "json") keeps the two sealed values of one passkey apart, so one cannot be
// opened in place of the other. Credential ids are raw bytes and are encoded to make the label
// plain text. SavePasskey and Passkeys must build identical labels, so changing this format would
// leave stored rows unopenable.
std::string CredentialLabel(std::string_view credential_id, std::string_view part) {
  return fmt::format("webauthn-credential:{}:{}", base::Base64URLRaw(credential_id), part);
}
// One label per workspace is enough, since organization_oidc holds a single row for each
// account_id.
std::string OIDCConfigLabel(std::string_view account_id) {
  return "organization-oidc:" + std::string(account_id);
}
// The state hash is the key of the login row, so the consumer can rebuild the label from its own
// argument before trusting anything else in the row.
std::string OIDCStateLabel(std::string_view state_hash) {
  return "oidc-state:" + std::string(state_hash);
}

// A comparison instant as the server keeps it: cut (never rounded up) to the microsecond.
PgParam At(base::Time t) { return pgsql::Time(t.Truncate(std::chrono::microseconds(1))); }

// Byte strings travel as hexadecimal text: decode($n, 'hex') in, encode(column, 'hex') out.
PgParam Bytes(std::string_view b) { return base::HexEncode(b); }
// Text that is not valid hexadecimal comes back as an error, which callers have to check before
// using the bytes.
base::Result<std::string> ReadBytes(const PgRows& rows, int r, int c) {
  return base::HexDecode(rows.Text(r, c));
}

// Expects a row selected with kBreakGlassColumns. Text columns are taken as they are, while a time
// that cannot be read fails the whole scan, so no half-filled request is returned.
base::Result<audit::BreakGlassRequest> ScanBreakGlass(const PgRows& rows, int r) {
  audit::BreakGlassRequest out{.id = rows.Str(r, 0),
                               .account_id = rows.Str(r, 1),
                               .action = rows.Str(r, 2),
                               .reason = rows.Str(r, 3),
                               .requested_by = rows.Str(r, 4),
                               .approved_by = rows.Str(r, 5),
                               .executed_by = rows.Str(r, 6),
                               .status = rows.Str(r, 7)};
  // Listed in column order: index 0 is column 8 (created_at), 1 is column 9 (expires_at) and 2 is
  // column 10 (executed_at).
  base::Time* times[] = {&out.created_at, &out.expires_at, &out.executed_at};
  for (int i = 0; i < 3; ++i) {
    auto t = pgsql::ReadTime(rows, r, 8 + i);
    if (!t) return base::Fail(t.error());
    *times[i] = *t;
  }
  return out;
}

}  // namespace

// Lists the passkeys of one identity, oldest first, with the credential id breaking ties so the
// order is stable. It is all or nothing: one row that cannot be parsed or opened fails the call,
// so a caller never takes a partial list for the full one.
base::Result<std::vector<identity::WebAuthnCredential>> PgStore::Passkeys(
    std::string_view identity_id) {
  std::vector<identity::WebAuthnCredential> out;
  // An id the database cannot hold has no passkeys, so the answer is an empty list and not an
  // error, the same as for an unknown identity.
  if (!pgsql::Bindable(identity_id)) return out;
  auto rows = pool_->Exec(pgsql::OperationContext(),
                          "SELECT encode(credential_id, 'hex'), encode(public_key, 'hex'), "
                          "sign_count, transports, created_at, last_used_at, "
                          "encode(credential_json, 'hex') FROM webauthn_credentials "
                          "WHERE identity_id = $1 ORDER BY created_at, credential_id",
                          {pgsql::Text(identity_id)});
  if (!rows) return base::Fail(rows.error());
  out.reserve(rows->Size());
  for (int r = 0; r < rows->Size(); ++r) {
    auto id = ReadBytes(*rows, r, 0);
    auto key = ReadBytes(*rows, r, 1);
    auto json = ReadBytes(*rows, r, 6);
    auto count = rows->Int(r, 2);
    auto transports = pgsql::ParseTextArray(rows->Text(r, 3));
    auto created = pgsql::ReadTime(*rows, r, 4);
    auto used = pgsql::ReadTime(*rows, r, 5);
    // Everything is checked before the first Decrypt, because the labels are built from the
    // decoded id.
    if (!id || !key || !json || !count || !transports || !created || !used) {
      return base::Fail("postgres: unreadable passkey row");
    }
    // A value sealed under an older key is returned as it opens; the next save seals it anew.
    auto public_key = secrets_.Decrypt(*key, CredentialLabel(*id, "public"));
    if (!public_key) return base::Fail(public_key.error());
    auto document = secrets_.Decrypt(*json, CredentialLabel(*id, "json"));
    if (!document) return base::Fail(document.error());
    // The id is moved out only here, after both labels have been made from it. Moving it earlier
    // would build the second label from an emptied string.
    out.push_back({.id = std::move(*id),
                   .identity_id = std::string(identity_id),
                   .public_key = std::move(public_key->plaintext),
                   .sign_count = static_cast<std::uint32_t>(*count),
                   .transports = std::move(*transports),
                   .created_at = *created,
                   .last_used_at = *used,
                   .json = std::move(document->plaintext)});
  }
  return out;
}

// Serves both registration and the update after a sign-in: a new credential id is inserted, a
// known one is updated if it belongs to the same identity and its counter is acceptable. Both
// secrets are sealed before the database is touched, so a sealing failure leaves the stored row as
// it was.
base::Result<void> PgStore::SavePasskey(const identity::WebAuthnCredential& credential) {
  if (!pgsql::Bindable(credential.identity_id)) return base::Fail(kNotFound);
  auto key = secrets_.Encrypt(credential.public_key, CredentialLabel(credential.id, "public"));
  if (!key) return base::Fail(key.error());
  auto json = secrets_.Encrypt(credential.json, CredentialLabel(credential.id, "json"));
  if (!json) return base::Fail(json.error());
  const auto ctx = pgsql::OperationContext();
  // Matters only for an insert. The update branch does not set created_at, so a known passkey
  // keeps its first creation time whatever the caller passes.
  const base::Time created = credential.created_at.IsZero() ? Now() : credential.created_at;
  // The counter check and the write are one statement: of two sign-ins reporting the same count
  // one is stored and the other refused.
  auto saved = pool_->Exec(
      ctx,
      "INSERT INTO webauthn_credentials (credential_id, identity_id, public_key, sign_count, "
      "transports, created_at, last_used_at, credential_json) "
      "VALUES (decode($1, 'hex'), $2, decode($3, 'hex'), $4, $5::text[], $6, $7, "
      "decode($8, 'hex')) "
      "ON CONFLICT (credential_id) DO UPDATE SET credential_json = EXCLUDED.credential_json, "
      "public_key = EXCLUDED.public_key, sign_count = EXCLUDED.sign_count, "
      "transports = EXCLUDED.transports, last_used_at = EXCLUDED.last_used_at "
      "WHERE webauthn_credentials.identity_id = EXCLUDED.identity_id AND "
      "((webauthn_credentials.sign_count = 0 AND EXCLUDED.sign_count = 0) OR "
      "EXCLUDED.sign_count > webauthn_credentials.sign_count)",
      {Bytes(credential.id), pgsql::Text(credential.identity_id), Bytes(*key),
       pgsql::Int(credential.sign_count), pgsql::TextArray(credential.transports),
       pgsql::Time(created), pgsql::Time(credential.last_used_at), Bytes(*json)});
  if (!saved) {
    // The row refers to an identity that does not exist, which callers see as not found.
    if (PgSqlState(saved.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(saved.error());
  }
  // One row is affected by an insert or by an update whose condition held. With a stored count of
  // 5, a report of 6 is written, while 5, 4 or 0 affects no row. Zero against zero is accepted,
  // since authenticators without a counter always report 0.
  if (saved->Affected() == 1) return {};
  // Nothing written: tell a credential of another identity from a counter that did not advance.
  auto owner = pool_->Exec(ctx,
                           "SELECT identity_id FROM webauthn_credentials "
                           "WHERE credential_id = decode($1, 'hex')",
                           {Bytes(credential.id)});
  // This read only chooses the error and cannot change the outcome. If it fails, or the row has
  // gone in the meantime, the counter error below is returned.
  if (owner && owner->Size() == 1 && owner->Text(0, 0) != credential.identity_id) {
    return base::Fail(identity::kPasskeyCredentialTaken);
  }
  return base::Fail(identity::kCounterNotAdvanced);
}

// Both the identity and the credential must match, so one identity cannot delete the passkey of
// another. That case and an unknown credential give the same kNotFound.
base::Result<void> PgStore::DeletePasskey(std::string_view identity_id,
                                          std::string_view credential_id) {
  if (!pgsql::Bindable(identity_id)) return base::Fail(kNotFound);
  auto r = pool_->Exec(pgsql::OperationContext(),
                       "DELETE FROM webauthn_credentials "
                       "WHERE identity_id = $1 AND credential_id = decode($2, 'hex')",
                       {pgsql::Text(identity_id), Bytes(credential_id)});
  if (!r) return base::Fail(r.error());
  if (r->Affected() == 0) return base::Fail(kNotFound);
  return {};
}

base::Result<void> PgStore::PutWebAuthnCeremony(const identity::WebAuthnCeremony& ceremony) {
  // A ceremony started again under its id replaces the earlier one of the same identity; an id
  // held by another identity's ceremony is left to that ceremony.
  auto r = pool_->Exec(
      pgsql::OperationContext(),
      "INSERT INTO webauthn_ceremonies (id, identity_id, kind, session_json, "
      "expires_at, created_at) VALUES ($1, $2, $3, decode($4, 'hex'), $5, $6) "
      "ON CONFLICT (id) DO UPDATE SET kind = EXCLUDED.kind, "
      "session_json = EXCLUDED.session_json, expires_at = EXCLUDED.expires_at, "
      "created_at = EXCLUDED.created_at "
      "WHERE webauthn_ceremonies.identity_id = EXCLUDED.identity_id",
      {pgsql::Text(ceremony.id), pgsql::Text(ceremony.identity_id), pgsql::Text(ceremony.kind),
       Bytes(ceremony.session_json), pgsql::Time(ceremony.expires_at), pgsql::Time(Now())});
  // Success means that the statement ran without a database error. The affected row count is not
  // consulted, so it does not tell whether an existing id was left alone.
  if (!r) {
    if (PgSqlState(r.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(r.error());
  }
  return {};
}

// Takes a ceremony at most once, and only if id, identity, kind and expiry all match. A mismatch
// in any of them deletes nothing, so a call with the wrong kind does not use up the ceremony. The
// expiry must be strictly later than now, cut to the microsecond: at 5.9 microseconds the
// comparison uses 5, so an expiry at 6 still counts as live.
base::Result<identity::WebAuthnCeremony> PgStore::ConsumeWebAuthnCeremony(
    std::string_view ceremony_id, std::string_view identity_id, std::string_view kind,
    base::Time now) {
  if (!pgsql::Bindable(ceremony_id) || !pgsql::Bindable(identity_id) || !pgsql::Bindable(kind)) {
    return base::Fail(kNotFound);
  }
  // One DELETE takes the ceremony: of concurrent consumers only one receives the row.
  auto rows =
      pool_->Exec(pgsql::OperationContext(),
                  "DELETE FROM webauthn_ceremonies WHERE id = $1 AND identity_id = $2 "
                  "AND kind = $3 AND expires_at > $4 "
                  "RETURNING id, identity_id, kind, encode(session_json, 'hex'), "
                  "expires_at",
                  {pgsql::Text(ceremony_id), pgsql::Text(identity_id), pgsql::Text(kind), At(now)});
  if (!rows) return base::Fail(rows.error());
  // Unknown, expired, mismatched and already consumed ceremonies all end here and are not told
  // apart.
  if (rows->Size() == 0) return base::Fail(kNotFound);
  // The DELETE ran as a statement of its own and has taken effect by now. A failure from here on
  // does not bring the ceremony back, and a new one has to be started.
  auto session = ReadBytes(*rows, 0, 3);
  if (!session) return base::Fail(session.error());
  auto expires = pgsql::ReadTime(*rows, 0, 4);
  if (!expires) return base::Fail(expires.error());
  return identity::WebAuthnCeremony{.id = rows->Str(0, 0),
                                    .identity_id = rows->Str(0, 1),
                                    .kind = rows->Str(0, 2),
                                    .session_json = std::move(*session),
                                    .expires_at = *expires};
}

// Keeps one configuration per workspace, and saving again replaces every setting, including the
// client secret. A caller that changes one field must therefore pass the complete configuration,
// with the secret in plain form as OrganizationOIDC returns it.
base::Result<void> PgStore::SaveOrganizationOIDC(const identity::OrganizationOIDCConfig& config) {
  // Validation comes first so that a rejected configuration is neither sealed nor written over a
  // working one.
  if (auto ok = config.Validate(); !ok) return base::Fail(ok.error());
  auto secret = secrets_.Encrypt(config.client_secret, OIDCConfigLabel(config.account_id));
  if (!secret) return base::Fail(secret.error());
  auto r = pool_->Exec(
      pgsql::OperationContext(),
      "INSERT INTO organization_oidc (account_id, issuer, client_id, client_secret, "
      "allowed_domains, enabled, updated_at) VALUES ($1, $2, $3, $4, $5::text[], $6, $7) "
      "ON CONFLICT (account_id) DO UPDATE SET issuer = EXCLUDED.issuer, "
      "client_id = EXCLUDED.client_id, client_secret = EXCLUDED.client_secret, "
      "allowed_domains = EXCLUDED.allowed_domains, enabled = EXCLUDED.enabled, "
      "updated_at = EXCLUDED.updated_at",
      {pgsql::Text(config.account_id), identity::NormalizeIssuer(config.issuer),
       pgsql::Text(base::TrimSpace(config.client_id)), pgsql::Text(*secret),
       pgsql::TextArray(config.allowed_domains), pgsql::Bool(config.enabled), pgsql::Time(Now())});
  if (!r) {
    // The workspace itself does not exist. An existing configuration is no conflict, because the
    // upsert replaces it.
    if (PgSqlState(r.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(r.error());
  }
  return {};
}

// Returns the configuration with its client secret opened, so the result is sensitive. A workspace
// that never configured sign-on gives kNotFound, while a secret that does not open gives the
// decryption error, which keeps "not set up" apart from "cannot be read".
base::Result<identity::OrganizationOIDCConfig> PgStore::OrganizationOIDC(
    std::string_view account_id) {
  if (!pgsql::Bindable(account_id)) return base::Fail(kNotFound);
  auto rows = pool_->Exec(pgsql::OperationContext(),
                          "SELECT issuer, client_id, client_secret, "
                          "allowed_domains, enabled, updated_at "
                          "FROM organization_oidc WHERE account_id = $1",
                          {pgsql::Text(account_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  // The label uses the account id that was asked for, so a secret copied into another workspace's
  // row would not open under it.
  auto secret = secrets_.Decrypt(rows->Text(0, 2), OIDCConfigLabel(account_id));
  if (!secret) return base::Fail(secret.error());
  auto domains = pgsql::ParseTextArray(rows->Text(0, 3));
  if (!domains) return base::Fail(domains.error());
  auto updated = pgsql::ReadTime(*rows, 0, 5);
  if (!updated) return base::Fail(updated.error());
  return identity::OrganizationOIDCConfig{.account_id = std::string(account_id),
                                          .issuer = rows->Str(0, 0),
                                          .client_id = rows->Str(0, 1),
                                          .client_secret = std::move(secret->plaintext),
                                          .allowed_domains = std::move(*domains),
                                          .enabled = rows->Bool(0, 4),
                                          .updated_at = *updated};
}

// Stores a login in progress until its callback arrives. Unlike a WebAuthn ceremony it is never
// replaced: the plain INSERT lets the unique state hash refuse a second login, so nobody can swap
// the verifier or redirect address of one under way.
base::Result<void> PgStore::PutOIDCCeremony(const identity::OIDCCeremony& ceremony) {
  if (auto ok = identity::CheckOIDCCeremony(ceremony, Now()); !ok) return base::Fail(ok.error());
  // The verifier is needed again in plain form when the login is completed, so it is sealed. State
  // and nonce arrive as hashes and are stored as given.
  auto verifier = secrets_.Encrypt(ceremony.verifier, OIDCStateLabel(ceremony.state_hash));
  if (!verifier) return base::Fail(verifier.error());
  auto r = pool_->Exec(
      pgsql::OperationContext(),
      "INSERT INTO oidc_login_states (state_hash, account_id, nonce_hash, "
      "verifier, redirect_uri, expires_at, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {pgsql::Text(ceremony.state_hash), pgsql::Text(ceremony.account_id),
       pgsql::Text(ceremony.nonce_hash), pgsql::Text(*verifier), pgsql::Text(ceremony.redirect_uri),
       pgsql::Time(ceremony.expires_at), pgsql::Time(Now())});
  if (!r) {
    const std::string state = PgSqlState(r.error());
    // The state is already in use by a stored login. It gets the same error as an unknown state.
    if (state == kPgUniqueViolation) return base::Fail(identity::kInvalidOIDCState);
    if (state == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(r.error());
  }
  return {};
}

// Completes a login once. A concurrent caller with the same state waits on the row lock of the
// first DELETE, then finds no row if that one commits, or may take the login itself if it rolls
// back.
base::Result<identity::OIDCCeremony> PgStore::ConsumeOIDCCeremony(std::string_view state_hash,
                                                                  base::Time now) {
  if (!pgsql::Bindable(state_hash)) return base::Fail(identity::kInvalidOIDCState);
  const auto ctx = pgsql::OperationContext();
  // An explicit transaction is needed because the verifier is opened between the DELETE and the
  // decision to keep it. Returning without Commit abandons the deletion.
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The DELETE takes the login whatever its expiry: an expired one is refused and removed, so
  // its state can be stored again.
  auto rows = tx->Exec(ctx,
                       "DELETE FROM oidc_login_states WHERE state_hash = $1 "
                       "RETURNING account_id, nonce_hash, verifier, redirect_uri, expires_at, "
                       "expires_at > $2",
                       {pgsql::Text(state_hash), At(now)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(identity::kInvalidOIDCState);
  // Column 5 is the expiry test made by the database in the same statement, so removal and verdict
  // concern the same row. An expiry equal to now counts as expired.
  if (!rows->Bool(0, 5)) {
    // Without this commit the expired row would come back on return and keep its state occupied.
    if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
    return base::Fail(identity::kInvalidOIDCState);
  }
  // An unreadable time returns before the commit, so the login remains stored, as it does when the
  // verifier fails to open.
  auto expires = pgsql::ReadTime(*rows, 0, 4);
  if (!expires) return base::Fail(expires.error());
  // A verifier that does not open rolls the DELETE back: the login stays for a keyring that can.
  auto verifier = secrets_.Decrypt(rows->Text(0, 2), OIDCStateLabel(state_hash));
  if (!verifier) return base::Fail(verifier.error());
  // The verifier is handed out only once the deletion is committed. If the commit fails the caller
  // gets an error and no login data, which upholds single use.
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  return identity::OIDCCeremony{.state_hash = std::string(state_hash),
                                .account_id = rows->Str(0, 0),
                                .nonce_hash = rows->Str(0, 1),
                                .verifier = std::move(verifier->plaintext),
                                .redirect_uri = rows->Str(0, 3),
                                .expires_at = *expires};
}

// Records a new request after the shared rules have accepted it. Approver, executor and execution
// time are not written, so they start out as NULL, and only the approve and execute steps fill
// them in.
base::Result<void> PgStore::CreateBreakGlass(const audit::BreakGlassRequest& r) {
  if (auto ok = audit::CheckNewBreakGlass(r); !ok) return base::Fail(ok.error());
  auto rows =
      pool_->Exec(pgsql::OperationContext(),
                  "INSERT INTO break_glass_requests (id, account_id, action, reason, "
                  "requested_by, status, created_at, expires_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                  {pgsql::Text(r.id), pgsql::Text(r.account_id), pgsql::Text(r.action),
                   pgsql::Text(r.reason), pgsql::Text(r.requested_by), pgsql::Text(r.status),
                   pgsql::Time(r.created_at), pgsql::Time(r.expires_at)});
  if (!rows) {
    // An id already taken or a workspace that does not exist.
    const std::string state = PgSqlState(rows.error());
    if (state == kPgUniqueViolation || state == kPgForeignKeyViolation) {
      return base::Fail(audit::kInvalidBreakGlass);
    }
    return base::Fail(rows.error());
  }
  return {};
}

// A plain read that ignores expiry and status, so expired and executed requests are still
// returned. An unknown id gives kInvalidBreakGlass, the error used throughout the break-glass
// methods, and not kNotFound.
base::Result<audit::BreakGlassRequest> PgStore::BreakGlassByID(std::string_view id) {
  if (!pgsql::Bindable(id)) return base::Fail(audit::kInvalidBreakGlass);
  auto rows = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("SELECT {} FROM break_glass_requests WHERE id = $1", kBreakGlassColumns),
      {pgsql::Text(id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(audit::kInvalidBreakGlass);
  return ScanBreakGlass(*rows, 0);
}

// Moves a request from pending to approved. The WHERE clause carries the whole rule: still
// pending, not expired, and an approver who is named and is not the requester. Because the
// database tests and writes in one step, no caller can approve on the strength of a stale read.
base::Result<audit::BreakGlassRequest> PgStore::ApproveBreakGlass(std::string_view id,
                                                                  std::string_view approver,
                                                                  base::Time now) {
  if (!pgsql::Bindable(id) || !pgsql::Bindable(approver)) {
    return base::Fail(audit::kInvalidBreakGlass);
  }
  // One conditional update: of two racing approvals only the first changes the request.
  auto rows = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("UPDATE break_glass_requests SET approved_by = $2, status = 'approved' "
                  "WHERE id = $1 AND status = 'pending' AND expires_at > $3 "
                  "AND requested_by <> $2 AND $2 <> '' RETURNING {}",
                  kBreakGlassColumns),
      {pgsql::Text(id), pgsql::Text(approver), At(now)});
  if (!rows) return base::Fail(rows.error());
  // The returned request comes from RETURNING, so it shows the row as this update left it, without
  // a second read.
  if (rows->Size() == 1) return ScanBreakGlass(*rows, 0);
  // Read only to explain a refusal that has already happened. If "ann" tries to approve her own
  // pending, unexpired request she gets kApprovalSameOperator. If that request was already
  // approved or has expired, she gets the general error, because being the requester was not the
  // only obstacle.
  auto current = BreakGlassByID(id);
  if (current && !approver.empty() && current->requested_by == approver &&
      current->status == audit::kPending && current->expires_at.After(now)) {
    return base::Fail(audit::kApprovalSameOperator);
  }
  return base::Fail(audit::kInvalidBreakGlass);
}

// Moves a request from approved to executed, which makes an approval usable once: a second call
// finds the status changed and matches no row. A pending request cannot skip approval, and an
// approval lapses with the request's own expiry, since approving does not extend it.
base::Result<audit::BreakGlassRequest> PgStore::ExecuteBreakGlass(std::string_view id,
                                                                  std::string_view executor,
                                                                  base::Time now) {
  if (!pgsql::Bindable(id) || !pgsql::Bindable(executor)) {
    return base::Fail(audit::kInvalidBreakGlass);
  }
  // The cut instant serves as both the expiry limit and the recorded executed_at, so a stored
  // execution time is always earlier than the expiry.
  auto rows = pool_->Exec(
      pgsql::OperationContext(),
      fmt::format("UPDATE break_glass_requests SET executed_by = $2, executed_at = $3, "
                  "status = 'executed' WHERE id = $1 AND status = 'approved' "
                  "AND COALESCE(approved_by, '') <> '' AND expires_at > $3 AND $2 <> '' "
                  "RETURNING {}",
                  kBreakGlassColumns),
      {pgsql::Text(id), pgsql::Text(executor), At(now)});
  if (!rows) return base::Fail(rows.error());
  // Here no follow-up read looks for the cause: unknown, unapproved, expired and already executed
  // requests, or an empty executor, all give the same error. A caller that needs the reason can
  // look at the request through BreakGlassByID.
  if (rows->Size() == 0) return base::Fail(audit::kInvalidBreakGlass);
  return ScanBreakGlass(*rows, 0);
}

}  // namespace zolmer::account
