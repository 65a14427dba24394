// Turning the authenticator off, replacing recovery codes and removing passkeys, through the
// settings forms of a console on loopback.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "control/testing.h"
#include "platform/identity/secrets.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
using testing::Shows;
// The settings page answers 200 only to a session; a failed sign-in still yields a Browser, so
// this is how the tests tell the two apart.
bool SignedIn(Browser& b) { return b.Get("/settings").status == 200; }

// Counts within the first 500 entries of the account, far more than a test here produces. The
// comparison adds 1 or 0.
int Audits(Console& c, const account::Account& a, std::string_view action) {
  int n = 0;
  for (const auto& e : c.store->AuditForAccount(a.id, 500, 0)) n += e.action == action;
  return n;
}

// Adds a person with the given role and signs them in. The password is this helper's own, so
// EnableTOTP, which posts kPassword, does not suit the browser it returns.
Browser Member(Console& c, const account::Account& owner, const std::string& email,
               const std::string& role) {
  auto m = c.store->AddMember(owner.id, email, role).value();
  EXPECT_TRUE(c.store->AcceptInvite(m.invite_token, "member password 1").has_value());
  (void)c.store->SetEmailVerified(c.store->IdentityByEmail(email).value().id, base::Now());
  return c.SignedIn(email, "member password 1");
}

// The recovery codes the settings page shows once.
std::vector<std::string> ShownCodes(const Reply& page) {
  std::vector<std::string> codes;
  const std::string open = "<li><code>";
  // Each turn moves past the opening tags and takes the text up to the next "<", so
  // "<li><code>ab</code>" gives "ab". The search goes on from there and stops when no more tags
  // are found; a page without codes gives an empty list.
  for (std::size_t p = 0; (p = page.body.find(open, p)) != std::string::npos;) {
    p += open.size();
    codes.push_back(page.body.substr(p, page.body.find('<', p) - p));
  }
  return codes;
}

// Turns TOTP on through the settings forms; the recovery codes it showed.
std::vector<std::string> EnableTOTP(Browser& b) {
  // Starting enrolment asks for the current password again, so the browser must belong to someone
  // who signed in with kPassword.
  EXPECT_EQ(b.Post("/settings/mfa/start", {{"current", kPassword}}).status, 303);
  Reply shown = b.Get("/settings");
  const std::string marker = "data-testid=\"totp-secret\">";
  // The secret is shown on the page between the marker and the next tag. It has to be read here,
  // as the code that confirms enrolment is computed from it.
  const auto at = shown.body.find(marker) + marker.size();
  const std::string secret = shown.body.substr(at, shown.body.find('<', at) - at);
  // A step is 30 seconds of Unix time, so second 59 falls in step 1 and second 60 in step 2. The
  // real clock is used because this console runs on it.
  const std::string code =
      platform::identity::TOTPCodeForStep(secret, base::Now().Unix() / 30).value();
  EXPECT_EQ(b.Post("/settings/mfa/confirm", {{"code", code}}).status, 303);
  return ShownCodes(b.Get("/settings"));
}

// Saves straight to the store, without a browser ceremony. The public key is only filler: these
// tests list and delete passkeys and do not sign in with them.
platform::identity::WebAuthnCredential Passkey(Console& c, const std::string& email,
                                               std::string id) {
  platform::identity::WebAuthnCredential k;
  k.id = std::move(id);
  k.identity_id = c.store->IdentityByEmail(email).value().id;
  k.public_key = "cose key";
  k.created_at = base::Now();
  EXPECT_TRUE(c.store->SavePasskey(k).has_value());
  return k;
}

std::size_t PasskeyCount(Console& c, const std::string& email) {
  return c.store->Passkeys(c.store->IdentityByEmail(email).value().id).value().size();
}

TEST(MFAMaintenanceTest, MembersAreRefusedOnEveryForm) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "team", kPassword);
  Browser member = Member(c, a, "mem@example.test", "member");
  // Gives the delete form something real to remove, so the count afterwards shows that the refusal
  // came before any deletion.
  Passkey(c, "mem@example.test", "member key");
  for (const char* path : {"/settings/mfa/disable", "/settings/mfa/recovery/regenerate",
                           "/settings/passkeys/delete"}) {
    // Only the passkey form reads the ID; the other two handlers ignore it, so one body serves all
    // three.
    Reply r = member.Post(path, {{"id", base::Base64URLRaw("member key")}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "forbidden\n");
  }
  EXPECT_EQ(PasskeyCount(c, "mem@example.test"), 1u);
  // An admin manages their own factors.
  Browser admin = Member(c, a, "adm@example.test", "admin");
  // The admin has no authenticator on, yet the handler redirects on failure too. A 303 therefore
  // shows only that the permission check was passed.
  EXPECT_EQ(admin.Post("/settings/mfa/disable", {}).status, 303);
}

TEST(MFAMaintenanceTest, DisableAndRegenerate) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "mfa", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);

  // Nothing to turn off or renew yet.
  EXPECT_EQ(b.Post("/settings/mfa/disable", {}).Header("Location"), "/settings");
  // Success and failure both redirect to the settings page, so only the message tells them apart.
  EXPECT_TRUE(Shows(b.Get("/settings"), "Could not disable MFA."));
  EXPECT_EQ(b.Post("/settings/mfa/recovery/regenerate", {}).Header("Location"), "/settings");
  EXPECT_TRUE(Shows(b.Get("/settings"), "Could not regenerate recovery codes."));
  // A change that did not happen is not audited.
  EXPECT_EQ(Audits(c, a, "identity.mfa_disable"), 0);
  EXPECT_EQ(Audits(c, a, "identity.recovery_regenerate"), 0);

  const std::vector<std::string> enrolled = EnableTOTP(b);
  ASSERT_EQ(enrolled.size(), 10u);
  // The settings page's button posts to the form that renews them.
  EXPECT_TRUE(Shows(b.Get("/settings"), "action=\"/settings/mfa/recovery/regenerate\""));

  ASSERT_EQ(b.Post("/settings/mfa/recovery/regenerate", {}).status, 303);
  // The codes must be read before the next renewal, because the page shows each set a single time.
  const std::vector<std::string> first = ShownCodes(b.Get("/settings"));
  ASSERT_EQ(b.Post("/settings/mfa/recovery/regenerate", {}).status, 303);
  Reply page = b.Get("/settings");
  const std::vector<std::string> second = ShownCodes(page);
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(second.size(), 10u);
  EXPECT_TRUE(Shows(page, "Recovery codes — shown once."));
  EXPECT_TRUE(ShownCodes(b.Get("/settings")).empty());  // once
  // Two renewals, two entries: enrolment also handed out codes but is not counted under this
  // action.
  EXPECT_EQ(Audits(c, a, "identity.recovery_regenerate"), 2);

  // Only the latest set signs in.
  for (const std::string& old : {enrolled[0], first[0], first[9]}) {
    // The third argument is the recovery code given as the second factor. One code comes from
    // enrolment and two from the first renewal, so both older sets are shown to be dead, the
    // latter at its first and last place.
    Browser stale = c.SignedIn("own@example.test", kPassword, old);
    EXPECT_FALSE(SignedIn(stale)) << old;
  }
  Browser fresh = c.SignedIn("own@example.test", kPassword, second[3]);
  EXPECT_TRUE(SignedIn(fresh));
  auto identity = c.store->IdentityByEmail("own@example.test").value();
  // Kept from before the factor is turned off, to compare with what the store holds afterwards.
  const std::string secret = c.store->TOTP(identity.id)->secret;

  ASSERT_EQ(b.Post("/settings/mfa/disable", {}).Header("Location"), "/settings");
  EXPECT_TRUE(Shows(b.Get("/settings"), "Multi-factor authentication disabled."));
  // The record can still be read after disabling, but it is marked off and no longer holds the old
  // secret.
  EXPECT_FALSE(c.store->TOTP(identity.id)->enabled);
  EXPECT_NE(c.store->TOTP(identity.id)->secret, secret);
  EXPECT_EQ(Audits(c, a, "identity.mfa_disable"), 1);
  // The entries name the identity acted on by its email and carry no detail, so no codes or
  // secrets end up in the log.
  for (const auto& e : c.store->AuditForAccount(a.id, 500, 0)) {
    if (e.action == "identity.mfa_disable" || e.action == "identity.recovery_regenerate") {
      EXPECT_EQ(e.target, "own@example.test");
      EXPECT_EQ(e.detail, "");
    }
  }
  // A password alone signs in again; the codes are gone with the factor.
  Browser plain = c.SignedIn("own@example.test", kPassword);
  EXPECT_TRUE(SignedIn(plain));
  // This code was not used earlier in the test, unlike second[3], so its refusal comes from
  // turning the factor off and not from having been spent.
  EXPECT_FALSE(c.store->ConsumeRecoveryCode(identity.id, second[5]).value_or(false));
}

TEST(MFAMaintenanceTest, RemovePasskeyOfOwnIdentityOnly) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "keys", kPassword);
  c.AddWorkspace("else@example.test", "else", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  // The bytes are chosen for their encoding: the first three become "-_8B" in the URL-safe
  // alphabet and "+/8B" in the standard one, so the two forms differ. Seven bytes also need
  // padding, which makes the padded form differ as well. The length is given explicitly.
  const auto own = Passkey(c, "own@example.test", std::string("\xfb\xff\x01 own", 7));
  Passkey(c, "else@example.test", "foreign key");

  // Only the unpadded URL-safe form: standard base64, padding, garbage and nothing are refused.
  const std::string url = base::Base64URLRaw(own.id);
  // Guards the choice of bytes: without one of these characters the standard form could equal the
  // URL-safe one and the loop would prove less.
  ASSERT_NE(url.find_first_of("-_"), std::string::npos) << url;
  // A single "a" holds six bits, too few for a byte. The empty value decodes without trouble but
  // to nothing, and the handler refuses that separately. The rest break the alphabet or the
  // padding rule.
  for (const std::string& bad :
       {base::Base64Encode(own.id), base::Base64Encode(own.id, base::Base64Alphabet::kURL, true),
        std::string("ab+c"), std::string("ab/c"), std::string("a"), std::string(""),
        std::string("**")}) {
    // Passes over an entry that happens to equal the accepted form, which would really delete the
    // key. With the bytes above none does.
    if (bad == url) continue;
    Reply r = b.Post("/settings/passkeys/delete", {{"id", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid passkey\n");
  }
  EXPECT_EQ(PasskeyCount(c, "own@example.test"), 1u);

  // Another identity's passkey, or none at all, is out of reach.
  for (const std::string& other : {base::Base64URLRaw("foreign key"), base::Base64URLRaw("none")}) {
    // These IDs are well formed, so they get past decoding and reach the store, which is asked to
    // delete under the session's own identity. The result is a redirect with a message, where a
    // malformed ID gets a 400.
    EXPECT_EQ(b.Post("/settings/passkeys/delete", {{"id", other}}).Header("Location"), "/settings");
    Reply page = b.Get("/settings");
    EXPECT_TRUE(Shows(page, "<div class=\"error\" role=\"alert\">Could not remove that passkey."))
        << page.body;
  }
  // The other person's key is still there, and the failed attempts left no audit entry.
  EXPECT_EQ(PasskeyCount(c, "else@example.test"), 1u);
  EXPECT_EQ(Audits(c, a, "identity.passkey_delete"), 0);

  // The same key that survived all the attempts above goes with its exact encoding, which shows
  // that they failed because of their form or owner.
  EXPECT_EQ(b.Post("/settings/passkeys/delete", {{"id", url}}).Header("Location"), "/settings");
  EXPECT_TRUE(Shows(b.Get("/settings"), "Passkey removed."));
  EXPECT_EQ(PasskeyCount(c, "own@example.test"), 0u);
  EXPECT_EQ(Audits(c, a, "identity.passkey_delete"), 1);
}

}  // namespace
}  // namespace zolmer::control
