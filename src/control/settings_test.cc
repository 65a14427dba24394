// The settings page and its security forms, with passkeys from a software authenticator.
#include <gtest/gtest.h>

#include "account/rules.h"
#include "base/json.h"
#include "control/forwarding_store_testing.h"
#include "control/testing.h"
#include "platform/identity/secrets.h"
#include "platform/webauthn/testing/authenticator.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
// The COSE number of the ES256 signature algorithm, as WebAuthn uses it.
constexpr int kES256 = -7;

using testing::Shows;

// Takes a new member through invitation, acceptance and a verified address, then signs in with the
// password chosen on acceptance. The browser thus holds a real session with that role in the
// owner's workspace.
Browser AsRole(Console& c, const account::Account& owner, const std::string& email,
               const std::string& role) {
  auto m = c.store->AddMember(owner.id, email, role).value();
  EXPECT_TRUE(c.store->AcceptInvite(m.invite_token, "member password 1").has_value());
  auto identity = c.store->IdentityByEmail(email).value();
  (void)c.store->SetEmailVerified(identity.id, base::Now());
  return c.SignedIn(email, "member password 1");
}

// The stored session of a browser.
std::optional<account::Session> SessionOf(Console& c, Browser& b) {
  // Goes to the store directly. The jar holds the raw token, so it has to pass through
  // SessionStorageToken to become the store's key. A missing or emptied cookie gives nullopt.
  auto it = b.cookies().find("zolmer_sess_dev");
  if (it == b.cookies().end() || it->second.empty()) return std::nullopt;
  return c.store->GetSession(SessionStorageToken(it->second));
}

// Asks for a page instead of looking at the jar: a browser may still hold a cookie whose session
// has ended, and is then redirected, which is not a 200.
bool SignedIn(Browser& b) { return b.Get("/settings").status == 200; }

// Asks for at most 200 events, so the count is whole just as long as a test stays below that
// number.
int Audits(account::Store& store, const account::Account& a, std::string_view action) {
  int n = 0;
  for (const auto& e : store.AuditForAccount(a.id, 200, 0)) n += e.action == action;
  return n;
}

int Audits(Console& c, const account::Account& a, std::string_view action) {
  return Audits(*c.store, a, action);
}

// Three kinds of session are open at once: the one that makes the change, another of the same
// owner, and a member's. Refused attempts must leave them all alone; the successful one ends the
// last two.
TEST(SettingsPasswordTest, ChangeEndsOtherSessionsAndKeepsThisOne) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "pwd", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  Browser other = c.SignedIn("own@example.test", kPassword);
  Browser member = AsRole(c, a, "mem@example.test", "member");
  ASSERT_TRUE(SignedIn(b) && SignedIn(other) && SignedIn(member));

  struct Case {
    std::string current;
    std::string next;
    std::string shows;
  } cases[] = {
      {kPassword, "elevenbytes", "New password must be at least 12 characters."},
      // Counted in bytes: five two-byte letters are ten bytes.
      {kPassword, "ééééé", "New password must be at least 12 characters."},
      {"wrong password!", "a fine new password", "Current password is incorrect."},
      {kPassword, std::string(73, 'x'), "Couldn&#39;t update password."},
  };
  // Each case is refused, so kPassword stays the current password for the next one. "elevenbytes"
  // is one byte short of the minimum. The 73-byte password passes the minimum and fails at the
  // update, hence its different message.
  for (const auto& k : cases) {
    Reply r = b.Post("/settings/password", {{"current", k.current}, {"new", k.next}});
    // A refusal answers with the same redirect as a success; the message on the next page is what
    // tells them apart.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), "/settings");
    EXPECT_TRUE(Shows(b.Get("/settings"), k.shows)) << k.shows;
  }
  // The four refused attempts have not signed anyone out.
  EXPECT_TRUE(SignedIn(other));
  // A member may not change the password: no message and no change.
  Reply refused = member.Post("/settings/password",
                              {{"current", "member password 1"}, {"new", "a fine new password"}});
  EXPECT_EQ(refused.Header("Location"), "/settings");
  // The redirect alone would not show a refusal, so the old password is tried against the store.
  EXPECT_TRUE(c.store->VerifyMemberLogin("mem@example.test", "member password 1").has_value());

  // "twelve bytes" is exactly 12 bytes long, the shortest password accepted.
  Reply ok = b.Post("/settings/password", {{"current", kPassword}, {"new", "twelve bytes"}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_TRUE(Shows(b.Get("/settings"), "Password updated — other sessions were signed out."));
  EXPECT_TRUE(SignedIn(b));
  EXPECT_FALSE(SignedIn(other));
  EXPECT_FALSE(SignedIn(member));  // every other session of the workspace, whoever holds it
  EXPECT_TRUE(c.store->VerifyLogin("own@example.test", "twelve bytes").has_value());
  // One entry for the one success; the five refused attempts, the member's included, have left
  // none.
  EXPECT_EQ(Audits(c, a, "account.password_changed"), 1);
}

// Covers ending one session by id, ending all others at once, and ending one's own. A browser of
// another workspace stays open throughout, to show that none of these reaches beyond the identity
// that asked.
TEST(SettingsSessionsTest, RevokeAndSignOutOthers) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "sess", kPassword);
  const account::Account elsewhere = c.AddWorkspace("else@example.test", "else", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  Browser second = c.SignedIn("own@example.test", kPassword);
  Browser stranger = c.SignedIn("else@example.test", kPassword);
  // The form names a session by its id and not by its token. The ids are read now because
  // SessionOf finds nothing once a session has been revoked.
  const std::string second_id = SessionOf(c, second)->id;
  const std::string stranger_id = SessionOf(c, stranger)->id;
  const std::string own_id = SessionOf(c, b)->id;

  Reply page = b.Get("/settings");
  // The row's id is followed directly by "This browser", so the label has to sit on the session
  // that asked and not just somewhere on the page.
  EXPECT_TRUE(Shows(page, "data-session=\"" + own_id + "\"><td>This browser"));
  EXPECT_TRUE(Shows(page, "data-session=\"" + second_id + "\""));
  EXPECT_FALSE(Shows(page, stranger_id));

  // Another identity's session is out of reach and nothing is written.
  EXPECT_EQ(b.Post("/settings/sessions/revoke", {{"id", stranger_id}}).Header("Location"),
            "/settings");
  // The redirect is the same as for a successful revoke, so the stranger's live session and the
  // missing audit entry are what show the refusal.
  EXPECT_TRUE(SignedIn(stranger));
  EXPECT_EQ(Audits(c, a, "identity.session_revoke"), 0);
  EXPECT_EQ(b.Post("/settings/sessions/revoke", {{"id", second_id}}).Header("Location"),
            "/settings");
  EXPECT_FALSE(SignedIn(second));
  EXPECT_EQ(Audits(c, a, "identity.session_revoke"), 1);

  // The second session is already gone, so the bulk sign-out needs a new one to end.
  Browser third = c.SignedIn("own@example.test", kPassword);
  Reply all = b.Post("/settings/sessions", {});
  EXPECT_EQ(all.Header("Location"), "/settings");
  EXPECT_TRUE(
      Shows(b.Get("/settings"), "Signed out everywhere else — only this browser stays logged in."));
  EXPECT_FALSE(SignedIn(third));
  EXPECT_TRUE(SignedIn(b));
  EXPECT_TRUE(SignedIn(stranger));
  EXPECT_EQ(Audits(c, a, "account.sessions_revoked"), 1);
  (void)elsewhere;

  // Revoking the current session signs this browser out.
  Reply self = b.Post("/settings/sessions/revoke", {{"id", own_id}});
  // With its own session gone the browser is sent to the sign-in page instead of back to the
  // settings.
  EXPECT_EQ(self.status, 303);
  EXPECT_EQ(self.Header("Location"), "/login");
  EXPECT_EQ(b.Get("/settings").Header("Location"), "/login");
}

// A store that cannot end a workspace's sessions, as one whose database has gone away.
class NoBulkSignOut : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // This one call fails and the rest keep the base class's behaviour, so signing in and loading
  // the page still work and the test reaches the failing step.
  base::Result<void> DeleteSessionsForAccount(std::string_view, std::string_view) override {
    return base::Fail("sessions unavailable");
  }
};

TEST(SettingsSessionsTest, SignOutOthersThatFailsSaysSo) {
  // The test keeps the inner store to set up the account and read the audit directly, while the
  // server sees it through the wrapper.
  auto inner = std::make_shared<account::MemStore>();
  auto server = Server::New(std::make_shared<NoBulkSignOut>(inner), "zolmer.test",
                            "wss://zolmer.test", Console::DefaultOptions());
  http::TestServer http(server->Handler());
  const account::Account a = inner->CreateAccount("own@example.test", "fail", "free").value();
  ASSERT_TRUE(inner->SetPassword(a.id, kPassword).has_value());
  auto signed_in = [&](const std::string& ip) {
    Browser b(http.port());
    b.set_client_ip(ip);
    b.Post("/login", {{"email", "own@example.test"}, {"password", kPassword}});
    return b;
  };
  Browser b = signed_in("192.0.2.1");
  Browser other = signed_in("192.0.2.2");
  ASSERT_TRUE(SignedIn(b) && SignedIn(other));

  EXPECT_EQ(b.Post("/settings/sessions", {}).Header("Location"), "/settings");
  // Loaded once and kept, so that both checks look at the same answer; a flash message is gone
  // after it has been taken.
  Reply page = b.Get("/settings");
  EXPECT_TRUE(Shows(page, "Couldn&#39;t sign out the other sessions. Try again."));
  EXPECT_FALSE(Shows(page, "Signed out everywhere else"));
  EXPECT_TRUE(SignedIn(other));
  // The other browser is still signed in, so the audit must not claim that the sessions were
  // ended.
  EXPECT_EQ(Audits(*inner, a, "account.sessions_revoked"), 0);
}

// Follows one enrolment from start to use: wrong password, secret, wrong code, right code,
// recovery codes. Then it tries to use the same code again and to start a second enrolment over
// the first.
TEST(SettingsTOTPTest, EnrolOnceShownAndReplayRefused) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "totp", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);

  EXPECT_EQ(b.Post("/settings/mfa/start", {{"current", "wrong password!"}}).status, 303);
  EXPECT_TRUE(Shows(b.Get("/settings"), "Current password is incorrect."));

  ASSERT_EQ(b.Post("/settings/mfa/start", {{"current", kPassword}}).status, 303);
  // Kept in a variable because the secret has to be read from this answer; the next load no longer
  // has it.
  Reply shown = b.Get("/settings");
  const std::string marker = "data-testid=\"totp-secret\">";
  const auto at = shown.body.find(marker);
  ASSERT_NE(at, std::string::npos) << shown.body;
  // The secret runs from the end of the marker to the next '<'. The marker itself contains no '<',
  // so a search from its start finds the closing tag, and subtracting at and the marker's size
  // leaves the secret's length.
  const std::string secret =
      shown.body.substr(at + marker.size(), shown.body.find('<', at) - at - marker.size());
  ASSERT_FALSE(secret.empty());
  // Shown once: a reload has the start form again.
  EXPECT_FALSE(Shows(b.Get("/settings"), secret));
  // One entry: the attempt with the wrong password did not count as a start.
  EXPECT_EQ(Audits(c, a, "identity.mfa_begin"), 1);

  // A wrong code does not cancel the enrolment, since the right code for the same secret is
  // accepted below.
  EXPECT_EQ(b.Post("/settings/mfa/confirm", {{"code", "000000"}}).status, 303);
  EXPECT_TRUE(Shows(b.Get("/settings"), "That authenticator code is not valid."));

  // TOTP counts 30-second steps from the Unix epoch: at second 1767225600 the step is 1767225600 /
  // 30 = 58907520.
  const std::string code =
      platform::identity::TOTPCodeForStep(secret, base::Now().Unix() / 30).value();
  ASSERT_EQ(b.Post("/settings/mfa/confirm", {{"code", code}}).status, 303);
  Reply codes = b.Get("/settings");
  EXPECT_TRUE(Shows(codes, "Recovery codes — shown once."));
  int listed = 0;
  // Moving p one past each hit keeps find from returning the same item again.
  for (std::size_t p = 0; (p = codes.body.find("<li><code>", p)) != std::string::npos; ++p)
    ++listed;
  EXPECT_EQ(listed, 10);
  Reply later = b.Get("/settings");
  EXPECT_FALSE(Shows(later, "Recovery codes"));
  EXPECT_TRUE(Shows(later, "<span class=\"pill live\">on</span>"));
  EXPECT_EQ(Audits(c, a, "identity.mfa_enable"), 1);
  // The fresh factor counts for step-up.
  EXPECT_EQ(b.Post("/settings/sessions", {}).Header("Location"), "/settings");

  // The code that confirmed the enrolment does not sign in again.
  Browser replay = c.SignedIn("own@example.test", kPassword, code);
  // The password is right and the code was accepted a moment ago, so what is refused here is its
  // second use.
  EXPECT_FALSE(SignedIn(replay));

  // While the factor is on, starting again is refused and the factor stays on.
  EXPECT_EQ(b.Post("/settings/mfa/start", {{"current", kPassword}}).status, 303);
  Reply refused = b.Get("/settings");
  EXPECT_TRUE(Shows(refused, "Two-factor authentication is already on. Turn it off"));
  EXPECT_TRUE(Shows(refused, "<span class=\"pill live\">on</span>"));
  auto identity = c.store->IdentityByEmail("own@example.test").value();
  EXPECT_TRUE(c.store->TOTP(identity.id)->enabled);
  // A start that went ahead would have stored a new secret and cut off the authenticator already
  // enrolled. The unchanged secret and the single mfa_begin entry show that it stopped before
  // that.
  EXPECT_EQ(c.store->TOTP(identity.id)->secret, secret);
  EXPECT_EQ(Audits(c, a, "identity.mfa_begin"), 1);
}

class PasskeyTest : public ::testing::Test {
 protected:
  // The server takes its time from clock_, so tests can cross the ceremony and step-up limits
  // without waiting. clock_ is declared before c_ and is therefore ready when the options are
  // built and outlives the console.
  PasskeyTest() : clock_(base::Now()) {
    ServerOptions o = Console::DefaultOptions();
    o.clock = clock_.AsClock();
    c_ = std::make_unique<Console>(o);
    account_ = c_->AddWorkspace("own@example.test", "keys", kPassword);
  }

  // A JSON call as the page's script makes it.
  Reply Call(Browser& b, const std::string& path, const std::string& body = "",
             const std::string& ceremony = "") {
    // The token comes from a cookie, so a browser that has none yet loads a page first to be given
    // one.
    if (!b.cookies().contains("zolmer_csrf_dev")) b.Get("/settings");
    std::vector<std::string> h = {"Origin: http://zolmer.test", "Accept: application/json",
                                  "X-CSRF-Token: " + b.cookies()["zolmer_csrf_dev"]};
    // A begin call has no body and no ceremony. A finish call sends the authenticator's JSON and
    // names in this header the ceremony it answers.
    if (!ceremony.empty()) {
      h.push_back("X-Zolmer-Ceremony: " + ceremony);
      h.push_back("Content-Type: application/json");
    }
    return b.Send("POST", path, h, body);
  }

  // What a begin call hands out: the id to send back on finish, and the publicKey object as JSON
  // text for the authenticator.
  struct Begun {
    std::string ceremony;
    std::string options;
  };
  // Meant for the body of a successful begin; the plain-text refusals are not JSON and have no
  // value to take.
  static Begun Parse(const Reply& r) {
    auto j = base::JsonParse(r.body).value();
    return {j["ceremonyId"].get<std::string>(), j["publicKey"].dump()};
  }

  base::FakeClock clock_;
  std::unique_ptr<Console> c_;
  account::Account account_;
};

// One key goes through registration, step-up and a counter that falls back. The order matters: the
// step-up needs the registered key, and the last part needs the count left by an accepted step-up.
TEST_F(PasskeyTest, RegisterAndStepUp) {
  Browser b = c_->SignedIn("own@example.test", kPassword);
  platform::webauthn::testing::SoftAuthenticator key(kES256);

  // Without passkeys, step-up has nothing to offer.
  Reply none = Call(b, "/reauth/passkey/begin");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no usable passkey\n");

  Reply begin = Call(b, "/settings/passkeys/register/begin");
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(begin.Header("Content-Type"), "application/json");
  Begun reg = Parse(begin);
  // The credential answers the challenge in these options for this origin, so it fits this
  // ceremony.
  const std::string credential = key.Create(reg.options, "http://zolmer.test");
  // A finish under an unknown ceremony does not use up the real one: the same credential is
  // accepted right after.
  Reply bad = Call(b, "/settings/passkeys/register/finish", credential, "not-a-ceremony");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "passkey registration was not valid\n");
  Reply done = Call(b, "/settings/passkeys/register/finish", credential, reg.ceremony);
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(done.body, "");
  // A ceremony works once.
  EXPECT_EQ(Call(b, "/settings/passkeys/register/finish", credential, reg.ceremony).status, 400);
  // Three finish calls have been made, and just the accepted one is recorded.
  EXPECT_EQ(Audits(*c_, account_, "identity.passkey_add"), 1);
  EXPECT_TRUE(Shows(b.Get("/settings"), "data-testid=\"passkey-count\">1<"));

  // Ten minutes on, the step-up is stale: the page's JSON call is told so.
  clock_.Advance(std::chrono::minutes(11));
  Reply stale = Call(b, "/settings/passkeys/register/begin");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, "recent authentication required\n");

  // Beginning a passkey step-up has to work while the session is stale, since it is the way to
  // make it fresh again.
  Reply login = Call(b, "/reauth/passkey/begin");
  ASSERT_EQ(login.status, 200) << login.body;
  Begun auth = Parse(login);
  const std::string assertion = key.Get(auth.options, "http://zolmer.test");
  // A registration ceremony does not finish a step-up.
  EXPECT_EQ(Call(b, "/reauth/passkey/finish", assertion, reg.ceremony).status, 401);
  // The refused attempt before this did not spend auth.ceremony, so the same assertion now
  // succeeds with it.
  Reply stepped = Call(b, "/reauth/passkey/finish", assertion, auth.ceremony);
  EXPECT_EQ(stepped.status, 204) << stepped.body;
  Reply reused = Call(b, "/reauth/passkey/finish", assertion, auth.ceremony);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, "passkey authentication was not valid\n");
  EXPECT_EQ(Audits(*c_, account_, "identity.passkey_stepup"), 1);
  // Fresh again.
  EXPECT_EQ(Call(b, "/settings/passkeys/register/begin").status, 200);

  // An authenticator whose counter does not move on is refused and recorded.
  key.counter_step = 0;
  // WebAuthn keys report a signature count so that a server can notice a copy: the count then
  // fails to rise above the stored one. Setting it back to 0 makes the next assertion look like
  // that.
  key.counter = 0;
  Begun again = Parse(Call(b, "/reauth/passkey/begin"));
  Reply cloned = Call(b, "/reauth/passkey/finish", key.Get(again.options, "http://zolmer.test"),
                      again.ceremony);
  EXPECT_EQ(cloned.status, 401);
  EXPECT_EQ(Audits(*c_, account_, "identity.passkey_rejected"), 1);
  // The count above guarantees that the loop meets such an event, so the check on its detail does
  // run.
  for (const auto& e : c_->store->AuditForAccount(account_.id, 50, 0)) {
    if (e.action == "identity.passkey_rejected") {
      EXPECT_EQ(e.detail, "authenticator counter anomaly");
    }
  }
}

TEST_F(PasskeyTest, CeremonyOfAnotherIdentityAndExpiry) {
  Browser b = c_->SignedIn("own@example.test", kPassword);
  Browser member = AsRole(*c_, account_, "mem@example.test", "member");
  platform::webauthn::testing::SoftAuthenticator key(kES256);
  // Begun by the owner's browser; the member then sends a well-formed credential with this same
  // id, so that the person is what differs.
  Begun reg = Parse(Call(b, "/settings/passkeys/register/begin"));
  // The member cannot finish the owner's ceremony.
  EXPECT_EQ(Call(member, "/settings/passkeys/register/finish",
                 key.Create(reg.options, "http://zolmer.test"), reg.ceremony)
                .status,
            400);
  // Past five minutes the ceremony is gone (the step-up is renewed by signing in again).
  Begun late = Parse(Call(b, "/settings/passkeys/register/begin"));
  // Six minutes is past the ceremony's five but still short of the ten that step-up allows.
  clock_.Advance(std::chrono::minutes(6));
  Browser fresh = c_->SignedIn("own@example.test", kPassword);
  EXPECT_EQ(Call(fresh, "/settings/passkeys/register/finish",
                 key.Create(late.options, "http://zolmer.test"), late.ceremony)
                .status,
            400);
}

// An admin is refused even with the right name, and the owner is refused until the name matches.
// The accepted request leads to a privacy job and ends the owner's session.
TEST(SettingsDeleteTest, ConfirmationAndSignOut) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "doomed", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  Browser admin = AsRole(c, a, "adm@example.test", "admin");

  EXPECT_EQ(admin.Post("/settings/delete", {{"confirm", "doomed"}}).Header("Location"),
            "/settings");
  // The admin typed the right name and still has a working session, so nothing was deleted.
  EXPECT_TRUE(SignedIn(admin));
  // Wrong case, an extra character and an empty field are all refused.
  for (const char* wrong : {"Doomed", "doomed-", ""}) {
    EXPECT_EQ(b.Post("/settings/delete", {{"confirm", wrong}}).Header("Location"), "/settings");
    EXPECT_TRUE(Shows(b.Get("/settings"), "Type the workspace name exactly to confirm deletion."))
        << wrong;
  }
  // Spaces and tabs around the name are ignored, although case and extra characters are not.
  Reply gone = b.Post("/settings/delete", {{"confirm", "  doomed \t"}});
  EXPECT_EQ(gone.status, 303);
  const std::string location = gone.Header("Location");
  ASSERT_TRUE(location.starts_with("/privacy/jobs/")) << location;
  // "/privacy/jobs/" is 14 characters long, so the rest is the job's id.
  const std::string job = location.substr(14);
  auto stored = c.store->PrivacyJob(base::Context(), a.id, job);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->kind, "delete");
  EXPECT_EQ(b.Get("/settings").Header("Location"), "/login");
  // The account's audit can still be read after the request, while the browser that sent it is
  // already signed out.
  EXPECT_EQ(Audits(c, a, "privacy.delete_requested"), 1);
}

// Owner and member load the same page of the same workspace, so the role accounts for the
// difference.
TEST(SettingsPageTest, MembersSeeNoSecuritySections) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "view", kPassword);
  Browser owner = c.SignedIn("own@example.test", kPassword);
  Browser member = AsRole(c, a, "mem@example.test", "member");
  Reply o = owner.Get("/settings");
  ASSERT_EQ(o.status, 200);
  EXPECT_TRUE(Shows(o, "action=\"/settings/password\""));
  EXPECT_TRUE(Shows(o, "http://zolmer.test/sso/view"));
  EXPECT_TRUE(Shows(o, "Idle sessions end after 30 minutes, every session after 30 days."));
  Reply m = member.Get("/settings");
  ASSERT_EQ(m.status, 200);
  EXPECT_FALSE(Shows(m, "action=\"/settings/password\""));
  EXPECT_FALSE(Shows(m, "action=\"/settings/delete\""));
  // The workspace's address is there, so the forms missing above were left out of a real settings
  // page and not lost with an error page.
  EXPECT_TRUE(Shows(m, "own@example.test"));
}

}  // namespace
}  // namespace zolmer::control
