// Password recovery and e-mail verification by one-time link, with mail to the SMTP test sink.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "base/url.h"
#include "control/testing.h"
#include "net/testing.h"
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

// Keeps each delivery as "operation outcome" in order of arrival, so a test can compare the whole
// sequence at once. The lock allows the server to report from another thread.
class CountingMetrics : public OperationalMetrics {
 public:
  void BillingEvent(std::string_view) override {}
  void NotificationDelivery(std::string_view operation, std::string_view outcome) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(operation) + " " + std::string(outcome));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the record as it returns it, so the next call sees only what happened in between.
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the object must stay in place for as long as the sink is set.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Replaces the callback before mu_ and lines_, which it uses, are destroyed.
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy and keeps the lines, unlike Take in CountingMetrics.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A console that mails through the sink.
struct MailConsole {
  // The sink comes first because the mailer needs its address, and the console is built last, in
  // the body, once the mailer is in its options. The metrics already exist by then through their
  // member initializer, so the lambda can hand them over.
  MailConsole() : sink({}, LoopbackPKI()) {
    auto smtp = testing::LoopbackMailer(sink.Address());
    ServerOptions o = Console::DefaultOptions();
    o.notifier = smtp;
    console =
        std::make_unique<Console>(o, [this](Server& s) { s.WithOperationalMetrics(metrics); });
  }
  // The token of the last link to path in the mails so far.
  std::string LastToken(std::string_view path) {
    const std::string data = sink.Record().data;
    const std::string marker = "http://zolmer.test" + std::string(path) + "?token=";
    // The data holds all mails so far, so the search runs from the end to find the newest link.
    const auto at = data.rfind(marker);
    if (at == std::string::npos) return "";
    std::string token;
    for (std::size_t i = at + marker.size(); i < data.size(); ++i) {
      const char ch = data[i];
      // The token ends at the first character that cannot belong to it, such as a quote or a line
      // break. The percent sign is let through because the link carries the token escaped.
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '%'))
        break;
      token += ch;
    }
    // Undoes the escaping so that tests can post the token as a form value; text that does not
    // decode is returned as it was found.
    return base::QueryUnescape(token).value_or(token);
  }

  // Members are destroyed in reverse order: the console goes first, while the sink and the metrics
  // it uses are still there.
  platform::notifications::testing::SmtpSink sink;
  std::shared_ptr<CountingMetrics> metrics = std::make_shared<CountingMetrics>();
  std::unique_ptr<Console> console;
};

// One constant serves the unknown, the known and the failing case, which pins down that the
// visitor reads the same sentence in all three.
constexpr const char* kNotice =
    "If that address belongs to an account, a one-time reset link has been sent.";

TEST(ForgotPasswordTest, OneAnswerForEveryAddress) {
  // Declared before the consoles so that it outlives them and also takes in what they log while
  // shutting down.
  LogCapture log;
  MailConsole mc;
  Console& c = *mc.console;
  c.AddWorkspace("known@example.test", "known", kPassword);
  Browser b = c.NewBrowser();
  EXPECT_EQ(b.Get("/forgot-password").status, 200);

  Reply unknown = b.Post("/forgot-password", {{"email", "nobody@example.test"}});
  // The blanks and capitals differ from the stored address on purpose: the account must still be
  // found.
  Reply known = b.Post("/forgot-password", {{"email", "  Known@Example.test "}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(known.status, 200);
  EXPECT_TRUE(Shows(unknown, kNotice));
  EXPECT_TRUE(Shows(known, kNotice));
  // The two requests differ here, in the metrics, and not in the page. The order follows the two
  // posts above.
  EXPECT_EQ(mc.metrics->Take(),
            (std::vector<std::string>{"password_reset ignored", "password_reset sent"}));
  EXPECT_FALSE(mc.LastToken("/reset-password").empty());
  // Searches the whole mail data, so a mail sent to the unknown address or naming it would be
  // noticed.
  EXPECT_EQ(mc.sink.Record().data.find("nobody@example.test"), std::string::npos);

  // Without a way to send mail the known address fails; the visitor sees the same page.
  auto metrics = std::make_shared<CountingMetrics>();
  Console nomail(Console::DefaultOptions(), [&](Server& s) { s.WithOperationalMetrics(metrics); });
  nomail.AddWorkspace("known@example.test", "known", kPassword);
  Browser n = nomail.NewBrowser();
  Reply failed = n.Post("/forgot-password", {{"email", "known@example.test"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(Shows(failed, kNotice));
  EXPECT_EQ(metrics->Take(), std::vector<std::string>{"password_reset failed"});

  // Only the failure is logged, by kind: no address, no token.
  int failures = 0;
  for (const std::string& line : log.Lines()) {
    // Other log lines are passed over; the checks below concern the notification lines alone.
    if (line.find("identity notification") == std::string::npos) continue;
    ++failures;
    EXPECT_NE(line.find("operation=password_reset outcome=failed error_type="), std::string::npos)
        << line;
    EXPECT_EQ(line.find("@"), std::string::npos) << line;
  }
  // The capture spans both consoles, so a count of one also shows that the ignored and the sent
  // request logged no such line.
  EXPECT_EQ(failures, 1);
}

TEST(RegisterVerificationTest, ARefusedRecipientIsLoggedWithoutTheAddress) {
  LogCapture log;
  // The mail server names the address it refuses, as many do.
  platform::notifications::testing::SmtpSink sink(
      {.replies = {{"RCPT", "550 5.1.1 <vera@example.test>: Recipient address rejected"}}},
      LoopbackPKI());
  auto smtp = testing::LoopbackMailer(sink.Address());
  ServerOptions o = Console::DefaultOptions();
  // Makes registration send a verification mail, which is the mail the sink then refuses at RCPT.
  o.require_email_verification = true;
  o.notifier = smtp;
  auto metrics = std::make_shared<CountingMetrics>();
  Console c(o, [&](Server& s) { s.WithOperationalMetrics(metrics); });

  Reply made = c.NewBrowser().Post(
      "/register", {{"email", "vera@example.test"}, {"slug", "vera"}, {"password", kPassword}});
  // The failed mail does not undo or block the registration: the visitor still lands on the
  // pending page.
  EXPECT_EQ(made.Header("Location"), "/verify-email?pending=1");
  EXPECT_EQ(metrics->Take(), std::vector<std::string>{"email_verification failed"});
  int failures = 0;
  for (const std::string& line : log.Lines()) {
    // Checked on every line, not just the failure line. The search includes the at sign because
    // the slug is also "vera" and may appear by itself.
    EXPECT_EQ(line.find("vera@"), std::string::npos) << line;
    failures += line.find("operation=email_verification outcome=failed") != std::string::npos;
  }
  EXPECT_EQ(failures, 1);
}

TEST(ResetPasswordTest, ALinkWorksOnceAndEndsEverySession) {
  MailConsole mc;
  Console& c = *mc.console;
  c.AddWorkspace("reset@example.test", "reset", kPassword);
  // Two separate sessions, so that the end of the test can tell "every session ends" from "the
  // current one ends".
  Browser signed_in = c.SignedIn("reset@example.test", kPassword);
  Browser second = c.SignedIn("reset@example.test", kPassword);
  ASSERT_EQ(signed_in.Get("/settings").status, 200);
  ASSERT_EQ(second.Get("/settings").status, 200);

  Browser b = c.NewBrowser();
  ASSERT_EQ(b.Post("/forgot-password", {{"email", "reset@example.test"}}).status, 200);
  const std::string first = mc.LastToken("/reset-password");
  ASSERT_EQ(b.Post("/forgot-password", {{"email", "reset@example.test"}}).status, 200);
  const std::string token = mc.LastToken("/reset-password");
  ASSERT_FALSE(token.empty());
  // The second request must issue a different token; the first is kept to show below that it no
  // longer works.
  ASSERT_NE(first, token);

  // Showing the form neither tests nor uses the token.
  Reply form = b.Get("/reset-password?token=" + base::QueryEscape(" " + token + " "));
  EXPECT_EQ(form.status, 200);
  // The form holds the token without the blanks put around it in the link.
  EXPECT_TRUE(Shows(form, "name=\"token\" value=\"" + token + "\""));

  // Attempts that must fail without using up the good token. The two password cases sit just
  // outside the limits: "elevenbytes" has 11 characters against a minimum of 12, and the long one
  // has 73 bytes against a maximum of 72.
  struct Attempt {
    std::string token;
    std::string password;
    std::string error;
  } refused[] = {
      {first, "a brand new password", "This reset link is invalid or expired."},  // replaced
      {token, "elevenbytes", "Password must be at least 12 characters."},
      // Too long to store: said so, and the link stays usable.
      {token, std::string(73, 'p'), "Password must be at most 72 bytes long."},
      {"nonsense", "a brand new password", "This reset link is invalid or expired."},
  };
  for (const auto& k : refused) {
    Reply r = b.Post("/reset-password", {{"token", k.token}, {"password", k.password}});
    EXPECT_EQ(r.status, 200) << k.error;
    EXPECT_TRUE(Shows(r, k.error)) << k.error;
    // The form comes back with the token still in it, so the visitor can correct the password and
    // send it again.
    EXPECT_TRUE(Shows(r, "name=\"token\" value=\"" + k.token + "\"")) << k.error;
  }
  // The old password still signs in, so none of the refused attempts changed it.
  EXPECT_TRUE(c.store->VerifyLogin("reset@example.test", kPassword).has_value());

  // Blanks around the token are dropped; the password is taken as typed.
  Reply ok = b.Post("/reset-password",
                    {{"token", " " + token + "\t"}, {"password", " a brand new password "}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/login?reset=1");
  // The blanks at both ends are part of the new password, so the login check has to include them.
  EXPECT_TRUE(c.store->VerifyLogin("reset@example.test", " a brand new password ").has_value());
  // A redirect to the login page means the session is no longer accepted; before the reset the
  // same request gave 200.
  EXPECT_EQ(signed_in.Get("/settings").Header("Location"), "/login");
  EXPECT_EQ(second.Get("/settings").Header("Location"), "/login");
  auto identity = c.store->IdentityByEmail("reset@example.test").value();
  // The sessions are gone from the store as well, not merely turned away at the page.
  EXPECT_TRUE(c.store->SessionsForIdentity(identity.id).empty());

  // This password is long enough to pass the length check, so the refusal comes from the spent
  // token.
  Reply again = b.Post("/reset-password", {{"token", token}, {"password", "yet another password"}});
  EXPECT_TRUE(Shows(again, "This reset link is invalid or expired."));
}

TEST(VerifyEmailTest, LinkNoticeAndResend) {
  MailConsole mc;
  Console& c = *mc.console;
  // Set up directly in the store, which leaves the address unverified, as the check after the
  // first visit confirms.
  auto a = c.store->CreateAccount("new@example.test", "newbie", "free").value();
  ASSERT_TRUE(c.store->SetPassword(a.id, kPassword).has_value());
  Browser b = c.NewBrowser();

  Reply bare = b.Get("/verify-email");
  EXPECT_EQ(bare.status, 200);
  EXPECT_TRUE(Shows(bare, "Check your inbox for a one-time verification link."));
  EXPECT_FALSE(c.store->IdentityByEmail("new@example.test")->EmailVerified());

  // The blanks around the address must not keep the account from being found.
  Reply sent = b.Post("/verify-email/send", {{"email", " new@example.test "}});
  EXPECT_TRUE(Shows(sent, "If that address is awaiting verification, a fresh link has been sent."));
  const std::string token = mc.LastToken("/verify-email");
  ASSERT_FALSE(token.empty());
  Reply bad = b.Get("/verify-email?token=nonsense");
  EXPECT_TRUE(Shows(bad, "This verification link is invalid or expired."));
  // Opening the link is enough to verify, whereas a reset link needs a form post. The nonsense
  // token tried just before has not used up the real one.
  Reply ok = b.Get("/verify-email?token=" + base::QueryEscape(token));
  EXPECT_TRUE(Shows(ok, "Email verified. You can sign in now."));
  EXPECT_TRUE(c.store->IdentityByEmail("new@example.test")->EmailVerified());
  EXPECT_TRUE(Shows(b.Get("/verify-email?token=" + base::QueryEscape(token)),
                    "This verification link is invalid or expired."));

  // Already verified: no mail, counted as sent; unknown: ignored.
  const std::size_t before = mc.sink.Record().data.size();
  (void)mc.metrics->Take();
  (void)b.Post("/verify-email/send", {{"email", "new@example.test"}});
  (void)b.Post("/verify-email/send", {{"email", "ghost@example.test"}});
  // The sink's data has not grown, so neither request sent a mail. The metrics were emptied
  // beforehand, so the comparison below covers these two requests alone.
  EXPECT_EQ(mc.sink.Record().data.size(), before);
  EXPECT_EQ(mc.metrics->Take(),
            (std::vector<std::string>{"email_verification sent", "email_verification ignored"}));
}

}  // namespace
}  // namespace zolmer::control
