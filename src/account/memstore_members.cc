// MemStore: workspace members and browser sessions.
#include <algorithm>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace {

// The normalised e-mail of a new member, which must contain "@".
base::Result<std::string> MemberEmail(std::string_view email) {
  // The result doubles as the key of member_by_email. VerifyMemberLogin normalises its input the
  // same way, so spellings that NormalizeName folds together reach the same member.
  std::string e = NormalizeName(email);
  if (e.find('@') == std::string::npos) return base::Fail(kInvalidEmail);
  return e;
}

// Finds an open invitation by a linear scan over the members. The caller holds the state's mutex,
// and the pointer leads into the map, so it is good only until the lock is released or the member
// is erased.
Member* MemberByDigestLocked(MemStore::State& s, std::string_view digest) {
  for (auto& [id, m] : s.members) {
    // A member without an open invitation has an empty invite_token. Skipping those keeps an empty
    // digest from matching them.
    if (!m.invite_token.empty() && m.invite_token == digest) return &m;
  }
  return nullptr;
}

// The member of the workspace, or null.
Member* WorkspaceMemberLocked(MemStore::State& s, std::string_view account_id,
                              std::string_view member_id) {
  auto it = s.members.find(member_id);
  // A member of another workspace gives the same null as an unknown id, so callers answer
  // kNotFound for both and do not reveal that the id exists elsewhere.
  if (it == s.members.end() || it->second.account_id != account_id) return nullptr;
  return &it->second;
}

}  // namespace

// Creates an invited member whose record holds only the digest of the invitation token. The
// returned copy carries the plain token instead, and that is the one time it is available.
base::Result<Member> MemStore::AddMember(std::string_view account_id, std::string_view email_in,
                                         std::string_view role) {
  auto email = MemberEmail(email_in);
  if (!email) return base::Fail(email.error());
  // The exclusive lock spans the e-mail check and both inserts, so two calls with one address
  // cannot both find it free.
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  if (s_->EmailTakenLocked(*email)) return base::Fail(kEmailTaken);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  auto token = RandID();
  if (!token) return base::Fail(token.error());
  Member m{.id = *id,
           .identity_id = *id,
           .account_id = std::string(account_id),
           .email = *email,
           .role = NormalizeRole(role),
           .status = std::string(kMemberInvited),
           .invite_token = platform::identity::HashOpaqueToken(*token),
           .created_at = s_->Now()};
  s_->member_by_email.emplace(m.email, m.id);
  // Both maps change under the same lock: VerifyMemberLogin goes from the e-mail to an id and
  // expects the member to be there.
  s_->members.emplace(m.id, m);
  // This must follow the insert. Set earlier, the plain token would be stored, and
  // MemberByDigestLocked, which compares digests, would not find the invitation.
  m.invite_token = std::move(*token);
  return m;
}

// Creates a member who is active at once, with no invitation to accept. No password is set, and
// the address counts as verified from the moment of creation.
base::Result<Member> MemStore::ProvisionMember(std::string_view account_id,
                                               std::string_view email_in, std::string_view role) {
  auto email = MemberEmail(email_in);
  if (!email) return base::Fail(email.error());
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  if (s_->EmailTakenLocked(*email)) return base::Fail(kEmailTaken);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  const base::Time now = s_->Now();
  Member m{.id = *id,
           .identity_id = *id,
           .account_id = std::string(account_id),
           .email = *email,
           .role = NormalizeRole(role),
           .status = std::string(kMemberActive),
           .created_at = now,
           .email_verified_at = now};
  s_->member_by_email.emplace(m.email, m.id);
  s_->members.emplace(m.id, m);
  return m;
}

std::vector<Member> MemStore::MembersForAccount(std::string_view account_id) {
  std::vector<Member> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [id, m] : s_->members) {
      if (m.account_id == account_id) out.push_back(m);
    }
  }
  // Sorting works on the copies after the lock is released. The id breaks ties between equal
  // creation times, which keeps the order stable from call to call.
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

// Looks an invitation up without using it up. The given token is hashed first, since the store
// holds digests only.
base::Result<Member> MemStore::MemberByInviteToken(std::string_view token) {
  if (token.empty()) return base::Fail(kNotFound);
  const std::string digest = platform::identity::HashOpaqueToken(token);
  std::shared_lock lock(s_->mu);
  const Member* m = MemberByDigestLocked(*s_, digest);
  if (m == nullptr) return base::Fail(kNotFound);
  return *m;
}

// Turns an invited member into an active one with a password. The slow bcrypt step comes before
// the lock, so other users of the store do not wait for it, though it is also spent on tokens that
// turn out to be unknown.
base::Result<Member> MemStore::AcceptInvite(std::string_view token, std::string_view password) {
  auto hash = base::BcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  if (token.empty()) return base::Fail(kNotFound);
  const std::string digest = platform::identity::HashOpaqueToken(token);
  std::unique_lock lock(s_->mu);
  Member* m = MemberByDigestLocked(*s_, digest);
  if (m == nullptr) return base::Fail(kNotFound);
  m->password_hash = std::move(*hash);
  m->status = kMemberActive;
  m->email_verified_at = s_->Now();
  // Clearing the digest makes the invitation single-use: a second call with the same token finds
  // nobody and returns kNotFound.
  m->invite_token.clear();
  return *m;
}

base::Result<Member> MemStore::VerifyMemberLogin(std::string_view email,
                                                 std::string_view password) {
  const std::string key = NormalizeName(email);
  std::optional<Member> found;
  {
    std::shared_lock lock(s_->mu);
    if (auto it = s_->member_by_email.find(key); it != s_->member_by_email.end()) {
      const Member& m = s_->members.at(it->second);
      // An invited member is treated like an unknown address until AcceptInvite sets the status to
      // active.
      if (m.status == kMemberActive) found = m;
    }
  }
  // bcrypt runs on the copy, without the lock, so that writers never wait for a login.
  if (!found) {
    // The result is dropped. An unknown address, an inactive member and a wrong password all end
    // in the same kBadLogin, so the error does not tell them apart.
    PasswordMatches("", password);
    return base::Fail(kBadLogin);
  }
  if (!PasswordMatches(found->password_hash, password)) return base::Fail(kBadLogin);
  return *found;
}

base::Result<void> MemStore::RemoveMember(std::string_view account_id, std::string_view member_id) {
  std::unique_lock lock(s_->mu);
  Member* m = WorkspaceMemberLocked(*s_, account_id, member_id);
  if (m == nullptr) return base::Fail(kNotFound);
  // Both ids are copied because erasing the member destroys the object that m points to, while the
  // identity is still needed for the sessions and the final clean-up.
  const std::string identity = m->identity_id;
  const std::string id = m->id;
  s_->member_by_email.erase(std::string(m->email));
  s_->members.erase(id);
  for (auto it = s_->sessions.begin(); it != s_->sessions.end();) {
    // Both ids must match, so sessions of the same identity in another workspace survive.
    if (it->second.account_id == account_id && it->second.identity_id == identity) {
      it = s_->sessions.erase(it);
    } else {
      ++it;
    }
  }
  // Sign-on ceremonies belong to the workspace and stay.
  if (!s_->IdentityReferencedLocked(identity)) s_->DropIdentityDataLocked(identity);
  return {};
}

base::Result<void> MemStore::UpdateMemberRole(std::string_view account_id,
                                              std::string_view member_id, std::string_view role) {
  const std::string normalized = NormalizeRole(role);
  std::unique_lock lock(s_->mu);
  Member* m = WorkspaceMemberLocked(*s_, account_id, member_id);
  if (m == nullptr) return base::Fail(kNotFound);
  m->role = normalized;
  // A session carries its own copy of the role. Updating the live ones makes the change take
  // effect without a new login.
  for (auto& [token, s] : s_->sessions) {
    if (s.account_id == account_id && s.identity_id == m->identity_id) s.role = normalized;
  }
  return {};
}

// Stores a copy under its token and replaces an existing session with that token. Fields left
// empty or zero get defaults, so GetSession can compare the times without special cases.
base::Result<void> MemStore::PutSession(const Session& session) {
  std::unique_lock lock(s_->mu);
  const base::Time now = s_->Now();
  Session s = session;
  if (s.id.empty()) s.id = s.token;
  if (s.identity_id.empty()) s.identity_id = s.account_id;
  if (s.created_at.IsZero()) s.created_at = now;
  if (s.last_seen_at.IsZero()) s.last_seen_at = now;
  if (s.authenticated_at.IsZero()) s.authenticated_at = now;
  // Without a limit of its own, the absolute expiry equals the ordinary one.
  if (s.absolute_expires_at.IsZero()) s.absolute_expires_at = s.expires_at;
  // The key is copied out first because s, including its token, is moved from in the next
  // statement.
  const std::string token = s.token;
  s_->sessions.insert_or_assign(token, std::move(s));
  return {};
}

// Returns a live session and marks it as used, or erases an expired one. Either way the store
// changes, hence the exclusive lock for what looks like a read.
std::optional<Session> MemStore::GetSession(std::string_view token) {
  const base::Duration idle = SessionIdleTimeout();
  std::unique_lock lock(s_->mu);
  auto it = s_->sessions.find(token);
  if (it == s_->sessions.end()) return std::nullopt;
  Session& s = it->second;
  const base::Time now = s_->Now();
  // All three comparisons are strict, so a session ends at the exact moment of a limit. With an
  // idle limit of 30 minutes and a last use at 10:00, a call at 10:29 succeeds and moves the last
  // use to 10:29, while one at 10:30 would have erased the session.
  if (now.Before(s.expires_at) && now.Before(s.absolute_expires_at) &&
      now.Sub(s.last_seen_at) < idle) {
    s.last_seen_at = now;
    return s;
  }
  s_->sessions.erase(it);
  return std::nullopt;
}

base::Result<void> MemStore::DeleteSession(std::string_view token) {
  std::unique_lock lock(s_->mu);
  // An unknown token is not an error, so signing out twice succeeds.
  if (auto it = s_->sessions.find(token); it != s_->sessions.end()) s_->sessions.erase(it);
  return {};
}

base::Result<void> MemStore::DeleteSessionsForAccount(std::string_view account_id,
                                                      std::string_view keep_token) {
  std::unique_lock lock(s_->mu);
  for (auto it = s_->sessions.begin(); it != s_->sessions.end();) {
    // The session with keep_token survives, which lets a user sign out everywhere else. An empty
    // keep_token spares none of the workspace's sessions.
    if (it->second.account_id == account_id && (keep_token.empty() || it->first != keep_token)) {
      it = s_->sessions.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

}  // namespace zolmer::account
