/*
 * Drives the sign-up, sign-in, re-authentication and sign-out pages through a test browser and
 * checks replies, cookies and stored records. Each test builds its own Console, so no accounts or
 * sessions carry over between tests. A browser keeps its own cookies, and the presence of
 * zolmer_sess_dev is what tells whether it is signed in. Direct calls on c.store prepare what the
 * pages do not, such as verified addresses and TOTP secrets, and read back audit entries and
 * session times.
 */
#include <gtest/gtest.h>

#include <string>

#include "account/memstore.h"
#include "base/strings.h"
#include "base/time.h"
#include "control/testing.h"
#include "net/testing.h"
#include "platform/identity/secrets.h"
#include "platform/notifications/smtp.h"
#include "platform/notifications/testing/smtp_sink.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::LoopbackPKI;
using testing::kPassword;
using testing::Reply;
using testing::Shows;

// Posts one bad form per row, each from a new browser, and expects the form back with status 200,
// the message and the typed email and slug. A final good registration then shows that the rows had
// no lasting effect.
TEST(RegisterTest, RefusalsKeepTheFormAndCreateNothing) {
  Console c;
  // Occupies one slug and one address, so that the two "taken" rows have something to collide
  // with.
  c.AddWorkspace("taken@example.test", "taken", kPassword);
  struct Case {
    std::string email, slug, password, want;
  };
  const Case cases[] = {
      // The e-mail is reported before the password.
      {"no-at-sign", "fresh", "abc", "Enter a valid email."},
      {"a@example.test", "fresh", "elevenchars", "Password must be at least 12 characters."},
      {"a@example.test", "ab", kPassword,
       "Workspace name: 3–30 chars, lowercase letters, digits, or hyphens."},
      {"a@example.test", "taken", kPassword, "That workspace name is taken — pick another."},
      {"TAKEN@example.test ", "fresh", kPassword,
       "That email is already registered — log in instead."},
      // Passwords the hash cannot hold are refused before the workspace exists.
      {"a@example.test", "fresh", std::string(73, 'p'), "Password must be at most 72 bytes long."},
      {"a@example.test", "fresh", std::string("twelve chars\0more", 17),
       "Password must not contain a NUL character."},
  };
  for (const auto& k : cases) {
    Browser b = c.NewBrowser();
    Reply r = b.Post("/register", {{"email", k.email}, {"slug", k.slug}, {"password", k.password}});
    EXPECT_EQ(r.status, 200) << k.want;
    EXPECT_TRUE(Shows(r, k.want)) << k.want << "\n" << r.body;
    // The page shows the trimmed address, so the expected value is trimmed as well; its letter
    // case stays as typed.
    EXPECT_TRUE(Shows(r, "value=\"" + std::string(base::TrimSpace(k.email)) + "\"")) << k.want;
    EXPECT_TRUE(Shows(r, "value=\"" + k.slug + "\"")) << k.want;
    EXPECT_FALSE(Shows(r, "value=\"" + k.password + "\"")) << "password echoed";
  }
  // None of the refused attempts left a workspace behind: the slug is still free.
  Browser b = c.NewBrowser();
  // Uses the same address and slug as several refused rows, so it would fail as taken if one of
  // them had created an account.
  Reply ok = b.Post("/register",
                    {{"email", "a@example.test"}, {"slug", "fresh"}, {"password", kPassword}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/login?registered=1");
}

// Follows one browser from registration to sign-out. The steps build on each other: the audit
// check near the end counts on exactly one registration and one successful sign-in before it.
TEST(RegisterTest, ThenSignInAndOut) {
  Console c;
  Browser b = c.NewBrowser();
  Reply page = b.Get("/register");
  EXPECT_EQ(page.status, 200);
  // The hidden form field has to carry the same token as the browser's CSRF cookie.
  EXPECT_TRUE(Shows(page, "name=\"csrf_token\" value=\"" + b.cookies()["zolmer_csrf_dev"] + "\""));
  Reply made = b.Post("/register",
                      {{"email", " Ada@Example.test "}, {"slug", "ada"}, {"password", kPassword}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("Location"), "/login?registered=1");
  EXPECT_TRUE(made.All("Set-Cookie").empty() || !b.cookies().contains("zolmer_sess_dev"))
      << "registration signs nobody in";

  EXPECT_TRUE(Shows(b.Get("/login?registered=1"), "Workspace created. Sign in to continue."));
  // With both parameters present the reset message is the one shown.
  EXPECT_TRUE(Shows(b.Get("/login?reset=1&registered=1"),
                    "Password reset. Sign in with your new password."));

  Reply wrong = b.Post("/login", {{"email", "ada@example.test"}, {"password", "not the password"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(Shows(wrong, "Wrong email or password."));
  EXPECT_TRUE(Shows(wrong, "value=\"ada@example.test\""));
  EXPECT_FALSE(b.cookies().contains("zolmer_sess_dev"));

  Reply in = b.Post("/login", {{"email", " ada@example.test"}, {"password", kPassword}});
  ASSERT_EQ(in.status, 303) << in.body;
  EXPECT_EQ(in.Header("Location"), "/");
  ASSERT_TRUE(b.cookies().contains("zolmer_sess_dev"));
  EXPECT_EQ(b.cookies()["zolmer_sess_dev"].size(), 64u);
  Reply overview = b.Get("/");
  EXPECT_TRUE(Shows(overview, "id=\"quickstart\"")) << overview.body;
  EXPECT_TRUE(Shows(overview, "zolmer up 3000 --relay wss://zolmer.test --token YOUR_KEY"));
  // Signed in, the sign-up and sign-in pages send the browser home.
  EXPECT_EQ(b.Get("/login").Header("Location"), "/");
  EXPECT_EQ(b.Get("/register").Header("Location"), "/");

  const account::Account ada =
      c.store->AccountByID(c.store->VerifyLogin("ada@example.test", kPassword)->id).value();
  const auto audit = c.store->AuditForAccount(ada.id, 10, 0);
  // Entries come newest first, so the sign-in is at 0 and the registration at 1. The count of two
  // also shows that the wrong password above left no entry.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "auth.login");
  EXPECT_EQ(audit[1].action, "account.create");
  EXPECT_EQ(audit[1].target, "ada");
  EXPECT_EQ(audit[0].actor, "ada@example.test");

  Reply out = b.Post("/logout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/login");
  EXPECT_FALSE(b.cookies().contains("zolmer_sess_dev"));
  EXPECT_TRUE(Shows(b.Get("/"), "Create a workspace"));  // the landing page again
}

TEST(LogoutTest, WithoutASessionStillClearsTheCookie) {
  Console c;
  Browser b = c.NewBrowser();
  Reply out = b.Post("/logout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/login");
  bool cleared = false;
  // This browser never had a session cookie, so its cookie jar cannot show the clearing. The reply
  // header is searched instead for the cookie with an empty value.
  for (const std::string& s : out.All("Set-Cookie")) {
    if (s.starts_with("zolmer_sess_dev=;")) cleared = true;
  }
  EXPECT_TRUE(cleared);
  // The session of another browser is untouched by it; a signed-in one loses its own.
  c.AddWorkspace("bob@example.test", "bob", kPassword);
  Browser bo = c.SignedIn("bob@example.test", kPassword);
  // Saved before sign-out, which removes it from the browser. Sending it again from a fresh
  // browser proves that the session ended on the server and not just in the cookie jar.
  const std::string cookie = bo.cookies()["zolmer_sess_dev"];
  bo.Post("/logout", {});
  Browser replay = c.NewBrowser();
  replay.cookies()["zolmer_sess_dev"] = cookie;
  EXPECT_TRUE(Shows(replay.Get("/"), "Create a workspace")) << "the ended session still works";
}

TEST(LoginTest, MembersAndSecondFactors) {
  Console c;
  const account::Account owner = c.AddWorkspace("own@example.test", "team", kPassword);
  auto invited = c.store->AddMember(owner.id, "mem@example.test", "member").value();
  // The invited member gets a password by accepting the invite; without this step the sign-in
  // below would have nothing to check against.
  ASSERT_TRUE(c.store->AcceptInvite(invited.invite_token, "member password 1").has_value());
  auto member_identity = c.store->IdentityByEmail("mem@example.test").value();
  (void)c.store->SetEmailVerified(member_identity.id, base::Now());

  // A member signs in to the owner's workspace with the member role.
  Browser m = c.SignedIn("mem@example.test", "member password 1");
  ASSERT_TRUE(m.cookies().contains("zolmer_sess_dev"));
  Reply page = m.Get("/");
  EXPECT_TRUE(Shows(page, "mem@example.test"));
  // The newest entry is the member's sign-in, but its actor is the owner's address, because the
  // handler passes Audit the workspace account and not the member.
  EXPECT_EQ(c.store->AuditForAccount(owner.id, 1, 0).at(0).actor, "own@example.test");

  // With TOTP on, the code travels with the password.
  const std::string secret = platform::identity::GenerateTOTPSecret().value();
  // The store receives only the digests; the readable codes stay here to be typed in by the rows
  // below.
  auto recovery = platform::identity::GenerateRecoveryCodes().value();
  (void)c.store->SetTOTP(member_identity.id, secret, recovery.digests, true, 0);
  struct Case {
    std::string code;
    bool ok;
  };
  // TOTP counts time in steps of 30 seconds, so Unix time 95 falls in step 3.
  const std::int64_t step = base::Now().Unix() / 30;
  // The order matters: the recovery code has to succeed once before the last row can show that it
  // is spent.
  const Case cases[] = {
      {"", false},
      {"000000x", false},
      {platform::identity::TOTPCodeForStep(secret, step).value(), true},
      {recovery.codes[0], true},
      {recovery.codes[0], false},  // a recovery code works once
  };
  for (const auto& k : cases) {
    Browser b = c.SignedIn("mem@example.test", "member password 1", k.code);
    EXPECT_EQ(b.cookies().contains("zolmer_sess_dev"), k.ok) << "code " << k.code;
    if (!k.ok) {
      // SignedIn returns a browser and not the reply, so a refused sign-in is posted again by hand
      // to read its message.
      Reply again = b.Post(
          "/login",
          {{"email", "mem@example.test"}, {"password", "member password 1"}, {"mfa_code", k.code}});
      EXPECT_TRUE(Shows(again, "Enter a valid authenticator or recovery code.")) << k.code;
    }
  }
  // The session records that the second factor was passed.
  const auto sessions = c.store->SessionsForIdentity(member_identity.id);
  int with_mfa = 0;
  for (const auto& s : sessions) with_mfa += s.mfa_at.IsZero() ? 0 : 1;
  // Two rows above pass with a code. The member's first session was made before TOTP was turned
  // on, so its mfa_at is zero and it is not counted.
  EXPECT_EQ(with_mfa, 2);
}

TEST(VerificationTest, MailCarriesABaseHostLinkAndSignInWaitsForIt) {
  // Declared before the Console, so it is destroyed after it and can take mail for as long as the
  // server runs.
  platform::notifications::testing::SmtpSink sink({}, LoopbackPKI());
  auto smtp = testing::LoopbackMailer(sink.Address());
  ServerOptions o = Console::DefaultOptions();
  o.require_email_verification = true;
  o.notifier = smtp;
  Console c(o);
  // The browser names another host: the link must still be under the base host.
  Browser b = c.NewBrowser("evil.example");
  Reply made = b.Post("/register",
                      {{"email", "vera@example.test"}, {"slug", "vera"}, {"password", kPassword}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("Location"), "/verify-email?pending=1");
  // The handler starts the verification before it redirects, so the mail is expected here as soon
  // as the reply has arrived.
  const std::string data = sink.Record().data;
  EXPECT_NE(data.find("To: <vera@example.test>"), std::string::npos) << data;
  EXPECT_NE(data.find("http://zolmer.test/verify-email?token="), std::string::npos) << data;
  EXPECT_EQ(data.find("evil.example"), std::string::npos) << data;

  // The password is right, so the missing verification is the only thing that stops this sign-in.
  Reply early = b.Post("/login", {{"email", "vera@example.test"}, {"password", kPassword}});
  EXPECT_TRUE(Shows(early, "Verify your email before signing in."));
  auto identity = c.store->IdentityByEmail("vera@example.test").value();
  (void)c.store->SetEmailVerified(identity.id, base::Now());
  Reply later = b.Post("/login", {{"email", "vera@example.test"}, {"password", kPassword}});
  EXPECT_EQ(later.status, 303);
}

TEST(VerificationTest, AFailedMailStillSendsTheBrowserOn) {
  ServerOptions o = Console::DefaultOptions();
  o.require_email_verification = true;  // and no mail sender at all
  Console c(o);
  Browser b = c.NewBrowser();
  // The redirect is the same as after a delivered mail: the account stays, and the failure goes to
  // the log and the metrics instead of the page.
  Reply made = b.Post(
      "/register", {{"email", "nomail@example.test"}, {"slug", "nomail"}, {"password", kPassword}});
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.Header("Location"), "/verify-email?pending=1");
}

TEST(ReauthTest, RefreshesTheSessionAndReturnsToASafePath) {
  Console c;
  c.AddWorkspace("re@example.test", "reauth", kPassword);
  // Without a session there is nothing to refresh, so the browser goes to the sign-in page and the
  // requested path is dropped.
  EXPECT_EQ(c.NewBrowser().Get("/reauth?next=/keys").Header("Location"), "/login");

  Browser b = c.SignedIn("re@example.test", kPassword);
  // The query decodes to //evil.example, which a browser would read as another host. The form
  // therefore carries the fallback /settings, while the plain path /keys below is kept.
  Reply page = b.Get("/reauth?next=%2F%2Fevil.example");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "name=\"next\" value=\"/settings\"")) << page.body;
  EXPECT_TRUE(Shows(page, "re@example.test"));
  EXPECT_TRUE(Shows(b.Get("/reauth?next=/keys"), "name=\"next\" value=\"/keys\""));

  Reply wrong = b.Post("/reauth", {{"next", "/keys"}, {"password", "wrong password!"}});
  EXPECT_TRUE(Shows(wrong, "Password is incorrect."));

  auto identity = c.store->IdentityByEmail("re@example.test").value();
  const base::Time before = c.store->SessionsForIdentity(identity.id).at(0).authenticated_at;
  // The path sent is /\evil.example. Browsers may treat the backslash as a slash and leave the
  // site, so it comes back escaped as %5C and remains a local path.
  Reply ok = b.Post("/reauth", {{"next", "/\\evil.example"}, {"password", kPassword}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/%5Cevil.example");
  auto s = c.store->SessionsForIdentity(identity.id).at(0);
  // Not strictly greater, since both times may fall on the same clock reading.
  EXPECT_GE(s.authenticated_at, before);
  EXPECT_TRUE(s.mfa_at.IsZero());

  // With a second factor the code is required too, and its time is stored.
  const std::string secret = platform::identity::GenerateTOTPSecret().value();
  (void)c.store->SetTOTP(identity.id, secret, {}, true, 0);
  Reply no_code = b.Post("/reauth", {{"next", "/keys"}, {"password", kPassword}});
  EXPECT_TRUE(Shows(no_code, "Authenticator or recovery code is invalid."));
  const std::string code =
      platform::identity::TOTPCodeForStep(secret, base::Now().Unix() / 30).value();
  // The query of the return path survives, but the fragment "#top" is cut from the redirect.
  Reply with_code = b.Post(
      "/reauth", {{"next", "/audit?page=2#top"}, {"password", kPassword}, {"mfa_code", code}});
  EXPECT_EQ(with_code.status, 303);
  EXPECT_EQ(with_code.Header("Location"), "/audit?page=2");
  EXPECT_FALSE(c.store->SessionsForIdentity(identity.id).at(0).mfa_at.IsZero());
}

}  // namespace
}  // namespace zolmer::control
