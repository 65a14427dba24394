/*
 * Runs the two halves of WebAuthn registration and sign-in on top of a repository and an identity
 * lookup. A Begin method gathers the relying party and the user with their stored credentials,
 * asks the webauthn library for options and stores the session as a ceremony. The matching Finish
 * method consumes that ceremony, gathers the same inputs again, has the library check the
 * browser's answer and saves the resulting credential. The ceremony id links the two calls; it
 * works once, for the same identity and kind, until it expires.
 */
#include "platform/identity/passkey.h"

#include "base/json.h"
#include "platform/identity/secrets.h"
#include "platform/webauthn/webauthn.h"

namespace zolmer::platform::identity {

const base::Error kAuthenticatorCloneWarning =
    base::Error::New("identity: authenticator clone warning");
const base::Error kCounterNotAdvanced =
    base::Error::New("identity: authenticator counter did not advance");
const base::Error kPasskeyCredentialTaken =
    base::Error::New("identity: passkey belongs to another identity");

namespace {

using namespace std::chrono_literals;

// Counted from the moment Start stores the ceremony. One begun at 09:10:00 can be finished until
// just before 09:15:00.
constexpr auto kCeremonyLifetime = 5min;

// Runs first in all four service methods, so the helpers after it may dereference both pointers,
// and a missing one is reported before a ceremony is stored or consumed.
base::Result<webauthn::RelyingParty> RelyingParty(const PasskeyService& s) {
  if (s.repository == nullptr || s.identities == nullptr) {
    return base::Fail("identity: passkey repository unavailable");
  }
  return webauthn::NewRelyingParty(std::string(kPasskeyDisplayName), s.rp_id, {s.origin});
}

// The identity is looked up first because the repository answers an unknown one with an empty
// list, not an error. A single stored credential that does not decode fails the whole call instead
// of being left out.
base::Result<webauthn::User> User(const PasskeyService& s, std::string_view identity_id) {
  auto identity = s.identities->IdentityByID(identity_id);
  if (!identity) return base::Fail(identity.error());
  auto stored = s.repository->Passkeys(identity->id);
  if (!stored) return base::Fail(stored.error());
  webauthn::User user{.id = identity->id, .name = identity->email, .display_name = identity->email};
  for (const auto& c : *stored) {
    auto cred = webauthn::DecodeCredential(c.json);
    if (!cred) return base::Fail(cred.error());
    user.credentials.push_back(std::move(*cred));
  }
  return user;
}

// Splits the ceremony in two: the session goes to the repository and the options go to the caller,
// joined by the token. If the store refuses, the caller gets the error and no id.
base::Result<PasskeyOptions> Start(const PasskeyService& s, std::string_view identity_id,
                                   std::string_view kind, const webauthn::Ceremony& ceremony) {
  auto id = NewOpaqueToken(kCeremonyPrefix);
  if (!id) return base::Fail(id.error());
  auto put = s.repository->PutWebAuthnCeremony(
      WebAuthnCeremony{.id = id->token,
                       .identity_id = std::string(identity_id),
                       .kind = std::string(kind),
                       .session_json = webauthn::EncodeSession(ceremony.session),
                       .expires_at = base::NowFrom(s.now) + kCeremonyLifetime});
  if (!put) return base::Fail(put.error());
  return PasskeyOptions{id->token, ceremony.options_json};
}

// The kind is part of the match, so a login ceremony cannot finish a registration. Once consumed,
// the ceremony is gone even when its session then fails to decode.
base::Result<webauthn::SessionData> Take(const PasskeyService& s, std::string_view identity_id,
                                         std::string_view ceremony_id, std::string_view kind) {
  auto ceremony =
      s.repository->ConsumeWebAuthnCeremony(ceremony_id, identity_id, kind, base::NowFrom(s.now));
  if (!ceremony) return base::Fail(ceremony.error());
  return webauthn::DecodeSession(ceremony->session_json);
}

}  // namespace

std::string PasskeyOptions::JSON() const {
  base::OrderedJson out;
  out["ceremonyId"] = ceremony_id;
  // Parsed so that publicKey is a nested object and not a quoted string. The last argument turns
  // exceptions off: text that is not JSON comes back as discarded, and publicKey is then null.
  auto options = base::OrderedJson::parse(public_key_json, nullptr, false);
  out["publicKey"] = options.is_discarded() ? base::OrderedJson() : std::move(options);
  return base::JsonEncode(out);
}

base::Result<PasskeyOptions> PasskeyService::BeginRegistration(std::string_view identity_id) const {
  auto rp = RelyingParty(*this);
  if (!rp) return base::Fail(rp.error());
  auto user = User(*this, identity_id);
  if (!user) return base::Fail(user.error());
  auto ceremony = webauthn::BeginRegistration(
      *rp, *user, {.resident_key = "preferred", .user_verification = "preferred"});
  if (!ceremony) return base::Fail(ceremony.error());
  return Start(*this, user->id, kCeremonyRegister, *ceremony);
}

base::Result<void> PasskeyService::FinishRegistration(std::string_view identity_id,
                                                      std::string_view ceremony_id,
                                                      std::string_view body) const {
  auto rp = RelyingParty(*this);
  if (!rp) return base::Fail(rp.error());
  // Taken before the response is examined, so a refused answer spends the ceremony and the person
  // has to begin again.
  auto session = Take(*this, identity_id, ceremony_id, kCeremonyRegister);
  if (!session) return base::Fail(session.error());
  auto user = User(*this, identity_id);
  if (!user) return base::Fail(user.error());
  auto cred = webauthn::FinishRegistration(*rp, *user, *session, body);
  if (!cred) return base::Fail(cred.error());
  return repository->SavePasskey(WebAuthnCredential{.id = cred->id,
                                                    .identity_id = user->id,
                                                    .public_key = cred->public_key,
                                                    .sign_count = cred->sign_count,
                                                    .transports = cred->transports,
                                                    .created_at = base::NowFrom(now),
                                                    .json = webauthn::EncodeCredential(*cred)});
}

base::Result<PasskeyOptions> PasskeyService::BeginAuthentication(
    std::string_view identity_id) const {
  auto rp = RelyingParty(*this);
  if (!rp) return base::Fail(rp.error());
  auto user = User(*this, identity_id);
  if (!user) return base::Fail(user.error());
  if (user->credentials.empty()) return base::Fail("identity: no passkeys enrolled");
  auto ceremony = webauthn::BeginLogin(*rp, *user, "required");
  if (!ceremony) return base::Fail(ceremony.error());
  return Start(*this, user->id, kCeremonyLogin, *ceremony);
}

base::Result<void> PasskeyService::FinishAuthentication(std::string_view identity_id,
                                                        std::string_view ceremony_id,
                                                        std::string_view body) const {
  auto rp = RelyingParty(*this);
  if (!rp) return base::Fail(rp.error());
  auto session = Take(*this, identity_id, ceremony_id, kCeremonyLogin);
  if (!session) return base::Fail(session.error());
  auto user = User(*this, identity_id);
  if (!user) return base::Fail(user.error());
  auto cred = webauthn::FinishLogin(*rp, *user, *session, body);
  if (!cred) return base::Fail(cred.error());
  // Returning here leaves the stored count alone, so the next sign-in is still measured against
  // the last accepted one.
  if (cred->clone_warning) return base::Fail(kAuthenticatorCloneWarning);
  // The repository compares counts again, against what it holds at that moment. If two sign-ins
  // both read 5 and both report 6, the first save stores 6 and the second gets
  // kCounterNotAdvanced.
  return repository->SavePasskey(WebAuthnCredential{.id = cred->id,
                                                    .identity_id = user->id,
                                                    .public_key = cred->public_key,
                                                    .sign_count = cred->sign_count,
                                                    .transports = cred->transports,
                                                    .last_used_at = base::NowFrom(now),
                                                    .json = webauthn::EncodeCredential(*cred)});
}

}  // namespace zolmer::platform::identity
