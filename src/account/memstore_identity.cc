// MemStore: identity security. An identity is the person behind a workspace owner or a member; the
// store keeps no identity record of its own and builds the view from that record when asked.
#include <algorithm>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/strings.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace identity = platform::identity;

namespace {

// The owner or member that stands for the identity (const or not, as the state). Every record
// this store creates has its identity id equal to its own id, so both are found by key.
template <typename State>
auto* OwnerLocked(State& s, std::string_view identity_id) {
  // The record must also carry the id it was found under. One stored under this key but holding
  // another identity_id counts as a miss, so callers get null rather than somebody else's record.
  // The pointer reaches into the map, so it may be used only while the lock is held.
  auto it = s.accounts.find(identity_id);
  return it == s.accounts.end() || it->second.identity_id != identity_id ? nullptr : &it->second;
}

template <typename State>
auto* MemberLocked(State& s, std::string_view identity_id) {
  // Works as for owners, over the members map. Callers try it after OwnerLocked returned null, so
  // an owner takes precedence over a member with the same id.
  auto it = s.members.find(identity_id);
  return it == s.members.end() || it->second.identity_id != identity_id ? nullptr : &it->second;
}

// Email, verification time and creation time come from the caller, because accounts and members
// are separate record types. The second factor is looked up here, since it is stored by identity
// id for both. A stored but disabled factor gives mfa_enabled = false, the same as having none.
identity::Identity ViewLocked(const MemStore::State& s, std::string_view identity_id,
                              const std::string& email, base::Time verified_at,
                              base::Time created_at) {
  auto mfa = s.mfa.find(identity_id);
  return identity::Identity{.id = std::string(identity_id),
                            .email = email,
                            .email_verified_at = verified_at,
                            .mfa_enabled = mfa != s.mfa.end() && mfa->second.enabled,
                            .created_at = created_at};
}

// The enabled second factor of the identity, or null.
identity::MFAConfig* EnabledMFALocked(MemStore::State& s, std::string_view identity_id) {
  // The two methods that spend a code go through here, so a factor saved with enabled = false
  // accepts no codes and looks to them as if it did not exist. They change the config through the
  // returned pointer, which needs the exclusive lock.
  auto it = s.mfa.find(identity_id);
  if (it == s.mfa.end() || !it->second.enabled) return nullptr;
  return &it->second;
}

template <typename Map, typename Pred>
void EraseIf(Map& m, Pred pred) {
  // erase returns the next element, so the iterator advances only when nothing was removed.
  // Incrementing an erased iterator would be undefined behaviour. The predicate sees the value and
  // not the key, so what it tests must be stored in the value.
  for (auto it = m.begin(); it != m.end();) {
    if (pred(it->second)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Returns a copy, which stays usable after the lock is released. The writing methods below also
// use it as their existence check, calling it under the same exclusive lock as their write.
std::optional<identity::Identity> MemStore::State::IdentityLocked(
    std::string_view identity_id) const {
  if (const Account* a = OwnerLocked(*this, identity_id)) {
    return ViewLocked(*this, identity_id, a->email, a->email_verified_at, a->created_at);
  }
  if (const Member* m = MemberLocked(*this, identity_id)) {
    return ViewLocked(*this, identity_id, m->email, m->email_verified_at, m->created_at);
  }
  return std::nullopt;
}

// Compares the identity_id field of each record instead of looking up by key, so it also finds a
// record whose own id differs from its identity id. The cost grows with the number of accounts and
// members.
bool MemStore::State::IdentityReferencedLocked(std::string_view identity_id) const {
  for (const auto& [id, a] : accounts) {
    if (a.identity_id == identity_id) return true;
  }
  for (const auto& [id, m] : members) {
    if (m.identity_id == identity_id) return true;
  }
  return false;
}

// Needs the exclusive lock. Removes tokens, the second factor, passkeys and unfinished passkey
// ceremonies; sessions are not touched here. An identity with none of these is fine, as each step
// tolerates a miss.
void MemStore::State::DropIdentityDataLocked(std::string_view identity_id) {
  EraseIf(identity_tokens, [&](const IdentityToken& t) { return t.identity_id == identity_id; });
  if (auto it = mfa.find(identity_id); it != mfa.end()) mfa.erase(it);
  if (auto it = passkeys.find(identity_id); it != passkeys.end()) {
    // The reverse index goes first, while the credential ids can still be read from the passkey
    // map. An entry left in passkey_owner would make SavePasskey refuse that credential to any
    // other identity, although nobody holds it any more.
    for (const auto& [credential_id, c] : it->second) passkey_owner.erase(credential_id);
    passkeys.erase(it);
  }
  EraseIf(ceremonies,
          [&](const identity::WebAuthnCeremony& c) { return c.identity_id == identity_id; });
}

base::Result<identity::Identity> MemStore::IdentityByEmail(std::string_view email_in) {
  // The lookup uses the normalized form, so the email indexes must be keyed by that form too.
  // Owners are searched before members.
  const std::string email = NormalizeName(email_in);
  std::shared_lock lock(s_->mu);
  if (auto it = s_->by_email.find(email); it != s_->by_email.end()) {
    // at() relies on the index naming an account that exists, so an account and its by_email entry
    // have to be added and removed under one exclusive lock. The same goes for members below.
    const Account& a = s_->accounts.at(it->second);
    return ViewLocked(*s_, a.identity_id, a.email, a.email_verified_at, a.created_at);
  }
  if (auto it = s_->member_by_email.find(email); it != s_->member_by_email.end()) {
    const Member& m = s_->members.at(it->second);
    return ViewLocked(*s_, m.identity_id, m.email, m.email_verified_at, m.created_at);
  }
  return base::Fail(kNotFound);
}

base::Result<identity::Identity> MemStore::IdentityByID(std::string_view identity_id) {
  std::shared_lock lock(s_->mu);
  auto view = s_->IdentityLocked(identity_id);
  if (!view) return base::Fail(kNotFound);
  return *view;
}

base::Result<void> MemStore::SetEmailVerified(std::string_view identity_id, base::Time at) {
  std::unique_lock lock(s_->mu);
  // The time is stored as given, and a later call overwrites an earlier one whichever time is
  // greater.
  if (Account* a = OwnerLocked(*s_, identity_id)) {
    a->email_verified_at = at;
  } else if (Member* m = MemberLocked(*s_, identity_id)) {
    m->email_verified_at = at;
  } else {
    return base::Fail(kNotFound);
  }
  return {};
}

base::Result<void> MemStore::SetIdentityPassword(std::string_view identity_id,
                                                 std::string_view password) {
  // Bcrypt is slow by design, so the hash is computed before the lock is taken; otherwise each
  // password change would stall all other users of the store. A hashing failure returns before any
  // record is touched.
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  std::unique_lock lock(s_->mu);
  if (Account* a = OwnerLocked(*s_, identity_id)) {
    a->password_hash = std::move(*hash);
  } else if (Member* m = MemberLocked(*s_, identity_id)) {
    m->password_hash = std::move(*hash);
  } else {
    return base::Fail(kNotFound);
  }
  return {};
}

base::Result<std::string> MemStore::IssueIdentityToken(std::string_view identity_id,
                                                       identity::TokenPurpose purpose,
                                                       base::Time expires_at) {
  // Rejected before the lock, so identity_tokens holds only these two purposes from here.
  // ConsumeIdentityToken compares the stored purpose with the one it is asked for.
  if (purpose != identity::kVerifyEmail && purpose != identity::kResetPassword) {
    return base::Fail("account: invalid identity token purpose");
  }
  // The identity is checked under the same exclusive lock that stores the token, so a token is
  // never left behind for an identity deleted in between.
  std::unique_lock lock(s_->mu);
  if (!s_->IdentityLocked(identity_id)) return base::Fail(kNotFound);
  // Generated before the old token is erased, so a failure here leaves the earlier token working.
  auto token = identity::NewOpaqueToken(identity::kIdentityTokenPrefix);
  if (!token) return base::Fail(token.error());
  // Keeps at most one token per identity and purpose. After two password resets are requested,
  // only the second token works, while a pending email verification token of the same identity is
  // unaffected.
  EraseIf(s_->identity_tokens, [&](const IdentityToken& t) {
    return t.identity_id == identity_id && t.purpose == purpose;
  });
  // Only the digest is kept as the key; the token itself goes back to the caller once and cannot
  // be read from the store later.
  s_->identity_tokens.insert_or_assign(std::move(token->digest),
                                       IdentityToken{.identity_id = std::string(identity_id),
                                                     .purpose = std::string(purpose),
                                                     .expires_at = expires_at});
  return std::move(token->token);
}

base::Result<identity::Identity> MemStore::ConsumeIdentityToken(std::string_view token,
                                                                identity::TokenPurpose purpose,
                                                                base::Time now) {
  const std::string digest = identity::HashOpaqueToken(token);
  std::unique_lock lock(s_->mu);
  // The expiry instant itself is already too late: with expires_at at 12:00:00, a token is
  // accepted at 11:59:59 and refused at 12:00:00. Unknown, wrong-purpose and expired tokens all
  // give the same error.
  auto it = s_->identity_tokens.find(digest);
  // A token of the other purpose stays usable for its own; an expired one is never accepted and
  // waits for the next token of its identity and purpose to replace it.
  if (it == s_->identity_tokens.end() || it->second.purpose != purpose ||
      !now.Before(it->second.expires_at)) {
    return base::Fail(kNotFound);
  }
  // Moved out before the erase destroys the entry. The token is spent from here on, even if its
  // identity turns out to be gone. Lookup and erase share one exclusive lock, so two concurrent
  // calls cannot both use it.
  const std::string identity_id = std::move(it->second.identity_id);
  s_->identity_tokens.erase(it);
  auto view = s_->IdentityLocked(identity_id);
  if (!view) return base::Fail(kNotFound);
  return *view;
}

base::Result<void> MemStore::SetTOTP(std::string_view identity_id, std::string_view secret,
                                     const std::vector<std::string>& recovery_hashes, bool enabled,
                                     std::int64_t last_used_step) {
  identity::MFAConfig config{.secret = std::string(secret),
                             .recovery_hashes = recovery_hashes,
                             .enabled = enabled,
                             .last_used_step = last_used_step};
  std::unique_lock lock(s_->mu);
  if (!s_->IdentityLocked(identity_id)) return base::Fail(kNotFound);
  // Replaces the whole config, so a caller changing one part must pass the rest again. A
  // last_used_step lower than the stored one would make the steps in between acceptable once more.
  s_->mfa.insert_or_assign(std::string(identity_id), std::move(config));
  return {};
}

// Unlike the code-spending methods, this also returns a config that is not enabled, so callers
// must look at the enabled flag themselves.
base::Result<identity::MFAConfig> MemStore::TOTP(std::string_view identity_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->mfa.find(identity_id);
  if (it == s_->mfa.end()) return base::Fail(kNotFound);
  return it->second;
}

base::Result<bool> MemStore::ConsumeTOTP(std::string_view identity_id, std::string_view code,
                                         base::Time now) {
  const std::string_view trimmed = base::TrimSpace(code);
  std::unique_lock lock(s_->mu);
  identity::MFAConfig* mfa = EnabledMFALocked(*s_, identity_id);
  // An error means there is no enabled factor to check against; a wrong or replayed code is an
  // ordinary false.
  if (mfa == nullptr) return base::Fail(kNotFound);
  // Only a step after the last accepted one: the same code again, or an older one still inside
  // the window, is a replay.
  auto step = identity::TOTPMatchStep(mfa->secret, trimmed, now);
  // With last_used_step at 100, a code matching step 100 or 99 is refused, and one matching 101 is
  // accepted and stored as the new last step. Comparing and storing under one exclusive lock stops
  // two concurrent requests from both passing with the same code.
  if (!step || *step <= mfa->last_used_step) return false;
  mfa->last_used_step = *step;
  return true;
}

base::Result<bool> MemStore::ConsumeRecoveryCode(std::string_view identity_id,
                                                 std::string_view code) {
  std::unique_lock lock(s_->mu);
  identity::MFAConfig* mfa = EnabledMFALocked(*s_, identity_id);
  if (mfa == nullptr) return base::Fail(kNotFound);
  // On a match the call yields the hashes that remain, and storing them is what uses the code up.
  // On a mismatch the stored list stays as it was.
  auto rest = identity::ConsumeRecoveryCode(mfa->recovery_hashes, code);
  if (!rest) return false;
  mfa->recovery_hashes = std::move(*rest);
  return true;
}

std::vector<Session> MemStore::SessionsForIdentity(std::string_view identity_id) {
  std::vector<Session> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [token, s] : s_->sessions) {
      if (s.identity_id != identity_id) continue;
      out.push_back(s);
      out.back().token.clear();  // the storage token never leaves the store this way
    }
  }
  // Sorted on the copies after the lock is released. Most recently seen comes first, and equal
  // times fall back to the id, so the order does not depend on the map's own order.
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    return a.last_seen_at != b.last_seen_at ? a.last_seen_at > b.last_seen_at : a.id < b.id;
  });
  return out;
}

base::Result<void> MemStore::RevokeIdentitySession(std::string_view identity_id,
                                                   std::string_view session_id) {
  std::unique_lock lock(s_->mu);
  for (auto it = s_->sessions.begin(); it != s_->sessions.end(); ++it) {
    // Sessions are keyed by token, so finding one by id takes a scan. Both ids must match: a
    // session id belonging to another identity gives kNotFound and revokes nothing.
    if (it->second.identity_id == identity_id && it->second.id == session_id) {
      s_->sessions.erase(it);
      return {};
    }
  }
  return base::Fail(kNotFound);
}

base::Result<void> MemStore::UpdateSessionAuthentication(std::string_view session_id,
                                                         base::Time authenticated_at,
                                                         base::Time mfa_at) {
  std::unique_lock lock(s_->mu);
  for (auto& [token, s] : s_->sessions) {
    if (s.id != session_id) continue;
    // Both times are written together, so a caller that means to change only one must pass the
    // current value of the other.
    s.authenticated_at = authenticated_at;
    s.mfa_at = mfa_at;
    return {};
  }
  return base::Fail(kNotFound);
}

base::Result<std::vector<identity::WebAuthnCredential>> MemStore::Passkeys(
    std::string_view identity_id) {
  std::vector<identity::WebAuthnCredential> out;
  std::shared_lock lock(s_->mu);
  auto it = s_->passkeys.find(identity_id);
  // No passkeys and an unknown identity both give an empty list, not an error.
  if (it == s_->passkeys.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [id, c] : it->second) out.push_back(c);
  return out;
}

base::Result<void> MemStore::SavePasskey(const identity::WebAuthnCredential& credential) {
  std::unique_lock lock(s_->mu);
  if (!s_->IdentityLocked(credential.identity_id)) return base::Fail(kNotFound);
  // A credential id belongs to the identity that registered it; another identity presenting the
  // same id is refused rather than allowed to take the passkey over.
  if (auto owner = s_->passkey_owner.find(credential.id);
      owner != s_->passkey_owner.end() && owner->second != credential.identity_id) {
    return base::Fail(identity::kPasskeyCredentialTaken);
  }
  // The subscript creates the identity's map if it is missing. It runs after the checks above, so
  // a refused save leaves no empty map behind; the counter check below can fail only where a map
  // already existed.
  auto& mine = s_->passkeys[credential.identity_id];
  if (auto stored = mine.find(credential.id); stored != mine.end()) {
    // Saving a known credential again is an update, and its counter must advance past the stored
    // one. Checking under the exclusive lock means the later of two concurrent saves is compared
    // with the count the earlier one stored.
    if (!identity::CounterAdvances(stored->second.sign_count, credential.sign_count)) {
      return base::Fail(identity::kCounterNotAdvanced);
    }
  }
  mine.insert_or_assign(credential.id, credential);
  // Both maps change under the same lock: passkeys answers what an identity holds, passkey_owner
  // who holds a credential.
  s_->passkey_owner.insert_or_assign(credential.id, credential.identity_id);
  return {};
}

base::Result<void> MemStore::DeletePasskey(std::string_view identity_id,
                                           std::string_view credential_id) {
  std::unique_lock lock(s_->mu);
  auto mine = s_->passkeys.find(identity_id);
  if (mine == s_->passkeys.end()) return base::Fail(kNotFound);
  auto it = mine->second.find(std::string(credential_id));
  if (it == mine->second.end()) return base::Fail(kNotFound);
  mine->second.erase(it);
  // Without this the deleted credential would still count as taken for every other identity.
  s_->passkey_owner.erase(std::string(credential_id));
  // Dropping the emptied map keeps entries from piling up for identities without passkeys. It
  // comes last because the erase invalidates mine.
  if (mine->second.empty()) s_->passkeys.erase(mine);
  return {};
}

base::Result<void> MemStore::PutWebAuthnCeremony(const identity::WebAuthnCeremony& ceremony) {
  std::unique_lock lock(s_->mu);
  // The identity's ceremonies that can no longer be finished go now, so that repeated starts
  // that are never finished do not pile up.
  const base::Time now = s_->Now();
  // Only this identity's expired ceremonies are swept; those of others stay until their own next
  // start. Several live ceremonies of one identity can coexist, each under its own id.
  EraseIf(s_->ceremonies, [&](const identity::WebAuthnCeremony& c) {
    return c.identity_id == ceremony.identity_id && !now.Before(c.expires_at);
  });
  s_->ceremonies.insert_or_assign(ceremony.id, ceremony);
  return {};
}

base::Result<identity::WebAuthnCeremony> MemStore::ConsumeWebAuthnCeremony(
    std::string_view ceremony_id, std::string_view identity_id, std::string_view kind,
    base::Time now) {
  std::unique_lock lock(s_->mu);
  auto it = s_->ceremonies.find(ceremony_id);
  // A miss of any kind leaves the ceremony in place for its rightful use.
  if (it == s_->ceremonies.end() || it->second.identity_id != identity_id ||
      it->second.kind != kind || !now.Before(it->second.expires_at)) {
    return base::Fail(kNotFound);
  }
  // Taken out and erased under one lock, so a ceremony can be finished once. A caller whose later
  // checks fail has to begin a new one.
  identity::WebAuthnCeremony c = std::move(it->second);
  s_->ceremonies.erase(it);
  return c;
}

base::Result<void> MemStore::SaveOrganizationOIDC(const identity::OrganizationOIDCConfig& config) {
  if (auto ok = config.Validate(); !ok) return base::Fail(ok.error());
  // Works on a copy because the argument is const. Issuer and client id are stored in cleaned
  // form, so a later read may differ from what was passed in.
  identity::OrganizationOIDCConfig stored = config;
  stored.issuer = identity::NormalizeIssuer(config.issuer);
  stored.client_id = std::string(base::TrimSpace(config.client_id));
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(config.account_id) == nullptr) return base::Fail(kNotFound);
  // The store's own clock sets the time, replacing any updated_at in the argument.
  stored.updated_at = s_->Now();
  s_->oidc_configs.insert_or_assign(config.account_id, std::move(stored));
  return {};
}

base::Result<identity::OrganizationOIDCConfig> MemStore::OrganizationOIDC(
    std::string_view account_id) {
  std::shared_lock lock(s_->mu);
  auto it = s_->oidc_configs.find(account_id);
  if (it == s_->oidc_configs.end()) return base::Fail(kNotFound);
  return it->second;
}

base::Result<void> MemStore::PutOIDCCeremony(const identity::OIDCCeremony& ceremony) {
  const base::Time now = s_->Now();
  if (auto ok = identity::CheckOIDCCeremony(ceremony, now); !ok) return base::Fail(ok.error());
  std::unique_lock lock(s_->mu);
  // Checked under the same lock as the insert, so no ceremony is added for an account that was
  // removed in between.
  if (s_->FindAccountLocked(ceremony.account_id) == nullptr) return base::Fail(kNotFound);
  // Anyone may start a sign-on at a workspace's login page, and most starts are never finished:
  // expired ceremonies go here, not only when their state comes back.
  EraseIf(s_->oidc_ceremonies,
          [&](const identity::OIDCCeremony& c) { return !c.expires_at.After(now); });
  // Unlike the passkey ceremonies, an existing entry is not overwritten: a state hash still in use
  // is refused. Expired entries were swept just before, so an old one with the same hash does not
  // get in the way.
  if (!s_->oidc_ceremonies.emplace(ceremony.state_hash, ceremony).second) {
    return base::Fail(identity::kInvalidOIDCState);
  }
  return {};
}

base::Result<identity::OIDCCeremony> MemStore::ConsumeOIDCCeremony(std::string_view state_hash,
                                                                   base::Time now) {
  std::unique_lock lock(s_->mu);
  auto it = s_->oidc_ceremonies.find(state_hash);
  if (it == s_->oidc_ceremonies.end()) return base::Fail(identity::kInvalidOIDCState);
  // The state is spent as soon as it is presented, even when expired, so the expiry check comes
  // after the erase. The workspace is not an argument; the caller learns it from the account_id of
  // the returned ceremony.
  identity::OIDCCeremony c = std::move(it->second);
  s_->oidc_ceremonies.erase(it);
  if (!c.expires_at.After(now)) return base::Fail(identity::kInvalidOIDCState);
  return c;
}

}  // namespace zolmer::account
