// The temporary-mail pages over real HTTP: the Temp Mail page and its forms, one inbox and its
// feed, and the Agents page, against the mailbox service over the in-memory repository.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "control/testing.h"
#include "http/request.h"
#include "platform/entitlements/entitlements.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tm = product::tempmail;
using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
// The fixture gives this to the server and the bridge test sends it back as its bearer credential,
// so both sides must use the same constant.
constexpr const char* kIngestToken = "an ingest token of more than thirty-two characters";
// Shown for an unknown mail domain and for a failed plan lookup alike.
constexpr const char* kGeneral = "Temporary mail could not complete the request.";

using testing::Shows;

// The mailbox ID a create form redirected to, "" when it went elsewhere.
std::string CreatedID(const Reply& r) {
  // The whole location has to match, so a refused form, which leads back to plain /mail, gives ""
  // and callers can use that as the sign of failure.
  static const std::regex path(R"(^/mail/(mbx_[0-9a-z]+)$)");
  std::smatch m;
  const std::string location = r.Header("Location");
  return std::regex_match(location, m, path) ? m[1].str() : "";
}

// A console with temporary mail for two domains whose plan comes from the workspace's plan (or
// fails on request), a clock the test moves and a record of the service's audit events.
struct Fixture {
  // Pass false for a console without temporary mail. The mail member then stays null, and helpers
  // that reach into it, such as Box, must not be used.
  explicit Fixture(bool with_mail = true)
      : clock(base::Time::Unix(1'800'000'000)),
        c(Options(clock),
          [this, with_mail](Server& s) {
            if (!with_mail) return;
            auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
                [this, store = s.store()](
                    const base::Context&,
                    std::string_view id) -> base::Result<platform::entitlements::Snapshot> {
                  // The flag is read on each lookup, so a test can build and sign in normally
                  // first and make the plan fail afterwards.
                  if (fail_plan) return base::Fail("plan lookup failed");
                  auto a = store->AccountByID(id);
                  if (!a) return base::Fail(a.error());
                  // The account is read again for each lookup, so a change made through Plan takes
                  // effect on the next request with the same browser and service.
                  return platform::entitlements::DefaultCatalog().Resolve("temporary-mail",
                                                                          a->plan_name);
                });
            // The order of the domains matters: an address made without a chosen domain lands on
            // the first, and the pages name the first as the receiving domain.
            mail = tm::NewService(tm::NewMemoryRepository(), resolver,
                                  {"mail.example.test", "alt.example.test"})
                       .value();
            // Service and server read the same clock, so one Advance moves mailbox expiry and the
            // web side together.
            mail->now = clock.AsClock();
            mail->ReserveLocalParts({"admin", "postmaster"});
            mail->auditor = std::make_shared<tm::AuditorFunc>(
                [this](const base::Context&, const tm::AuditEvent& e) {
                  // The callback can run while a request is being served, so the list is guarded
                  // here and the test takes the same lock before reading it.
                  std::lock_guard<std::mutex> lock(mu);
                  events.push_back(e);
                });
            s.WithTemporaryMail(mail, kIngestToken);
          }),
        ws(c.AddWorkspace("owner@example.test", "pat", kPassword)),
        owner(c.SignedIn("owner@example.test", kPassword)) {}

  // Static because the initialiser list calls it before the console exists. It needs only the
  // clock, which is already built by then.
  static ServerOptions Options(const base::FakeClock& clock) {
    ServerOptions o = Console::DefaultOptions();
    o.clock = clock.AsClock();
    return o;
  }
  // Joins the fixture's workspace by invitation. Accepting the invitation sets the password that
  // the sign-in on the last line uses.
  Browser Member(const std::string& email, const std::string& role) {
    auto m = c.store->AddMember(ws.id, email, role).value();
    (void)c.store->AcceptInvite(m.invite_token, kPassword).value();
    return c.SignedIn(email, kPassword);
  }
  // ASSERT leaves only this helper when it fails; the calling test goes on.
  void Plan(std::string_view plan) { ASSERT_TRUE(c.store->SetPlan(ws.id, plan).has_value()); }
  // Posts the create form with the lifetime of a day unless given.
  Reply Create(Browser& b, std::vector<std::pair<std::string, std::string>> form) {
    // Only the presence of the key counts, not its value. A test that passes an empty lifetime
    // therefore posts it empty instead of getting the default of 86400.
    bool has_lifetime = false;
    for (const auto& [k, v] : form) has_lifetime |= k == "lifetime_seconds";
    if (!has_lifetime) form.emplace_back("lifetime_seconds", "86400");
    return b.Post("/mail/create", std::move(form));
  }
  // Creates an inbox through the form and returns its ID.
  std::string NewInbox(Browser& b, std::vector<std::pair<std::string, std::string>> form = {}) {
    // The checks here are EXPECT because ASSERT needs a function returning void. A failed creation
    // is reported and "" is returned.
    Reply r = Create(b, std::move(form));
    EXPECT_EQ(r.status, 303);
    std::string id = CreatedID(r);
    EXPECT_FALSE(id.empty()) << r.Header("Location");
    // Left unread, the creation notice would still be waiting for the next page a test loads and
    // could be taken for the answer to a later form.
    b.Get("/mail/" + id);  // takes the flash
    return id;
  }
  // The banner a form left: the /mail page the redirect leads to, its error or notice text.
  std::string Banner(Browser& b, const Reply& form) {
    // Loading the page uses up the message, so call this once for each form reply and before any
    // other page is fetched with that browser.
    EXPECT_EQ(form.status, 303);
    Reply page = b.Get(form.Header("Location"));
    // Gives "error:" or "notice:" followed by the text as it stands in the HTML, up to the next
    // tag. A page without a banner gives "", which no expected banner equals.
    static const std::regex banner(
        R"re(<div class="(error|notice)" role="(?:alert|status)">([^<]*)</div>)re");
    std::smatch m;
    if (!std::regex_search(page.body, m, banner)) return "";
    return m[1].str() + ":" + m[2].str();
  }
  // Reads the repository directly, past the service's access checks, so a test can compare what a
  // page shows with what is stored. It finds only inboxes of the fixture's own workspace.
  tm::Mailbox Box(const std::string& id) {
    return mail->repository->Mailbox(base::Context(), ws.id, id).value();
  }

  // The order of these members matters. The console's setup uses the members above it, and the
  // workspace and the owner's browser are made from the console. Destruction runs the other way,
  // so the console goes before the clock, the list and the lock its callbacks refer to.
  std::atomic<bool> fail_plan{false};
  std::mutex mu;
  std::vector<tm::AuditEvent> events;
  std::shared_ptr<tm::Service> mail;
  base::FakeClock clock;
  Console c;
  account::Account ws;
  Browser owner;
};

// Two checks stand in a row with different banners: the form first refuses what is not a positive
// whole number of seconds in range, and only a value that passes is held against the plan.
TEST(MailPagesTest, LifetimeIsCheckedBeforeThePlan) {
  Fixture f;
  struct Case {
    std::string seconds;
    std::string banner;
  };
  const std::string invalid = "error:Choose a valid mailbox lifetime.";
  const std::string plan = "error:That mailbox lifetime is not allowed by your plan.";
  // The pair around 9223372036 shows the hand-over: that value is the largest that converts, so it
  // gets as far as the plan, while 9223372037 stops at the form. 86401 is one second above the day
  // the free plan allows. A unit, a leading space or a number too long for 64 bits is refused as
  // malformed.
  const Case cases[] = {
      {"", invalid},
      {"0", invalid},
      {"-60", invalid},
      {"9223372037", invalid},
      {"99999999999999999999", invalid},
      {"1h", invalid},
      {" 600", invalid},
      {"9223372036", plan},
      {"86401", plan},
  };
  for (const auto& c : cases) {
    Reply r = f.Create(f.owner, {{"lifetime_seconds", c.seconds}});
    EXPECT_EQ(r.Header("Location"), "/mail") << c.seconds;
    EXPECT_EQ(f.Banner(f.owner, r), c.banner) << c.seconds;
  }
  // Asks the service as the owner, not the page, to show that none of the refused forms left an
  // inbox behind.
  EXPECT_TRUE(f.mail
                  ->ListMailboxes(base::Context(),
                                  {f.c.store->IdentityByEmail("owner@example.test")->id, "",
                                   f.ws.id, "owner@example.test", "owner", 0},
                                  100)
                  ->empty());
  // The largest lifetime the plan allows passes, and the inbox page greets it.
  Reply ok = f.Create(f.owner, {{"lifetime_seconds", "86400"}});
  // Create is used here in place of NewInbox, which would already have taken the notice checked
  // below.
  const std::string id = CreatedID(ok);
  ASSERT_FALSE(id.empty()) << ok.Header("Location");
  EXPECT_EQ(f.Banner(f.owner, ok), "notice:Mailbox created: " + f.Box(id).address);
  // The clock stands still unless the test moves it, so the expiry can be compared exactly: 86400
  // seconds is 24 hours.
  EXPECT_EQ(f.Box(id).expires_at, f.clock.Now() + std::chrono::hours(24));
}

TEST(MailPagesTest, FormsFollowThePlanAndSayWhatWentWrong) {
  Fixture f;
  // The free plan: random addresses only, private inboxes, a day at most.
  Reply page = f.owner.Get("/mail");
  ASSERT_EQ(page.status, 200);
  // The figure is active inboxes over the plan's limit.
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-active">0 / 5<)"));
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-lifetime">24 hours<)"));
  EXPECT_TRUE(Shows(page, "mail.example.test</b><span>receiving domain · 1 more"));
  // Without chosen prefixes the form still posts the field, but blank, and a blank prefix means a
  // random address.
  EXPECT_TRUE(Shows(page, R"(<input type="hidden" name="local_part" value="">)"));
  EXPECT_TRUE(Shows(page, R"(<option value="86400" selected>)"));
  EXPECT_FALSE(Shows(page, R"(value="604800")"));
  EXPECT_FALSE(Shows(page, R"(value="workspace")"));
  EXPECT_TRUE(Shows(page, R"(<option value="alt.example.test">)"));
  EXPECT_TRUE(Shows(page, "No active inboxes"));

  const std::string denied = "error:You do not have permission for that mailbox action.";
  // The page hides these choices, yet the posted form is what gets refused. The same prefix and
  // visibility are accepted further down once the plan is changed.
  EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {{"local_part", "hello"}})), denied);
  EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {{"visibility", "workspace"}})), denied);
  EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {{"domain", "elsewhere.test"}})),
            std::string("error:") + kGeneral);

  // A random address on the second domain.
  const std::string alt = f.NewInbox(f.owner, {{"domain", "alt.example.test"}});
  // The local part is random, so only the domain can be checked.
  EXPECT_TRUE(f.Box(alt).address.ends_with("@alt.example.test"));

  // The paid plan: chosen prefixes, shared inboxes and a week.
  f.Plan("pro");
  // The session is kept across the change of plan. The count starts at 1 because the inbox made
  // under the free plan still takes a place.
  page = f.owner.Get("/mail");
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-active">1 / 50<)"));
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-lifetime">7 days<)"));
  EXPECT_TRUE(Shows(page, R"(name="local_part" minlength="3" maxlength="63")"));
  EXPECT_TRUE(Shows(page, R"(value="604800")"));
  EXPECT_TRUE(Shows(page, R"(value="workspace")"));
  EXPECT_TRUE(Shows(page, "Role addresses"));
  const std::string hello = f.NewInbox(
      f.owner,
      {{"local_part", "hello"}, {"visibility", "workspace"}, {"lifetime_seconds", "604800"}});
  // No domain was posted, so the address is on the first one.
  EXPECT_EQ(f.Box(hello).address, "hello@mail.example.test");
  EXPECT_EQ(f.Box(hello).visibility, "workspace");

  struct Refusal {
    std::string local_part;
    std::string banner;
  };
  // "hello" is taken by the inbox just created and "admin" is on the service's reserved list. "no"
  // has two characters where three are needed. "-dash" is long enough and uses only permitted
  // characters, so it shows that a leading hyphen is refused too, with the same text.
  const Refusal refusals[] = {
      {"hello", "error:That temporary address is already reserved."},
      {"admin",
       "error:That address prefix is reserved on this mail domain. Pick another, or "
       "leave it blank for a random one."},
      {"no", "error:The custom address must be 3-63 lowercase letters, numbers, or hyphens."},
      {"-dash", "error:The custom address must be 3-63 lowercase letters, numbers, or hyphens."},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {{"local_part", r.local_part}})), r.banner)
        << r.local_part;
  }

  // The list shows both with their countdowns and delete forms.
  page = f.owner.Get("/mail");
  EXPECT_TRUE(Shows(page, "hello@mail.example.test"));
  EXPECT_TRUE(Shows(page, R"(href="/mail/)" + hello + "\""));
  // The countdown works from the stored expiry, written into the page as a timestamp.
  EXPECT_TRUE(Shows(page, "data-expires=\"" + base::FormatRFC3339(f.Box(hello).expires_at) + "\""));
  EXPECT_TRUE(Shows(page, R"(<input type="hidden" name="id" value=")" + alt + "\""));

  // Delete: the inbox goes, a second try says it is not there.
  EXPECT_EQ(f.Banner(f.owner, f.owner.Post("/mail/delete", {{"id", alt}})),
            "notice:Mailbox and its messages were permanently deleted.");
  // The same ID is posted again. Nothing is left to delete, and the answer is an error, not a
  // second success.
  EXPECT_EQ(f.Banner(f.owner, f.owner.Post("/mail/delete", {{"id", alt}})),
            "error:Mailbox not found.");
  EXPECT_EQ(f.owner.Get("/mail/" + alt).status, 404);

  // Every change was audited by the signed-in person from the browser's address.
  std::lock_guard<std::mutex> lock(f.mu);
  // The actions are collected in the order they arrived, so the comparison below checks sequence
  // as well as number.
  std::vector<std::string> actions;
  for (const auto& e : f.events) {
    actions.push_back(e.action);
    EXPECT_EQ(e.actor, "owner@example.test") << e.action;
    EXPECT_EQ(e.ip, "192.0.2.2") << e.action;
  }
  // Three events for many more forms: the refused creations and the second delete left no trace
  // here. The list holds only the two inboxes created and the one removed.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"mailbox.create", "mailbox.create", "mailbox.delete"}));
}

TEST(MailPagesTest, ActiveInboxQuota) {
  Fixture f;
  // The clock does not move, so none of the five expires and frees a place. NewInbox checks each
  // creation, which leaves the sixth as the first refusal.
  for (int i = 0; i < 5; ++i) f.NewInbox(f.owner);
  EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {})),
            "error:Your active mailbox limit has been reached.");
  EXPECT_TRUE(Shows(f.owner.Get("/mail"), R"(data-testid="mail-active">5 / 5<)"));
}

TEST(MailPagesTest, FeedShape) {
  Fixture f;
  const std::string id = f.NewInbox(f.owner);
  const tm::Mailbox box = f.Box(id);
  Reply empty = f.owner.Get("/mail/" + id + "/feed", {"Accept: application/json"});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.Header("Cache-Control"), "no-store");
  // Compared as a whole string, so key order, the lack of spaces and the closing newline are all
  // fixed. An inbox without mail has an empty array, not a missing key.
  EXPECT_EQ(empty.body, R"({"address":")" + box.address + R"(","deliverable":true,"expiresAt":")" +
                            base::FormatRFC3339(box.expires_at) + R"(","messages":[]})" + "\n");

  EXPECT_TRUE(Shows(f.owner.Get("/mail/" + id), R"(<div class="mailempty">)"));

  const base::Time first_at = f.clock.Now();
  // Mail is handed straight to the service. The empty sender is the null envelope sender, which
  // the feed gives as "" and the page as an escaped pair of angle brackets.
  ASSERT_TRUE(f.mail
                  ->Receive(base::Context(), "", box.address,
                            "Subject: plain\r\n\r\nNothing to see here.\r\n")
                  .has_value());
  // The extra half second shows that times are cut and not rounded: 61.5 seconds later is reported
  // as 61. The gap also gives the two messages a clear order.
  f.clock.Advance(std::chrono::milliseconds(61500));
  // The sender's capitals, the markup in the subject, the six-digit code and the link each feed
  // one of the checks below; the feed gives the sender in lower case.
  ASSERT_TRUE(f.mail
                  ->Receive(base::Context(), "Sender@Example.test", box.address,
                            "Subject: Your code <b>\r\nContent-Type: text/plain\r\n\r\n"
                            "Your verification code is 493817.\r\n"
                            "Confirm at https://app.example.test/confirm?t=1&u=2\r\n")
                  .has_value());
  Reply two = f.owner.Get("/mail/" + id + "/feed");
  ASSERT_EQ(two.status, 200);
  // Markup characters of the mail are escaped in the JSON text.
  EXPECT_EQ(two.body.find("<b>"), std::string::npos);
  // The escape exists only in the raw text. Once parsed, the subject is "Your code <b>" again, as
  // checked below.
  EXPECT_NE(two.body.find(R"(Your code \u003cb\u003e)"), std::string::npos);
  // Parsed keeping the document's key order.
  const auto doc = base::OrderedJson::parse(two.body);
  // ASSERT, because the lines below index both messages. The newest comes first.
  ASSERT_EQ(doc["messages"].size(), 2u);
  const auto& newest = doc["messages"][0];
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "textBody", "envelopeSender",
                                            "hasHtml", "attachmentCount", "sizeBytes", "receivedAt",
                                            "code", "links"}));
  EXPECT_EQ(newest["subject"], "Your code <b>");
  EXPECT_EQ(newest["envelopeSender"], "sender@example.test");
  EXPECT_EQ(newest["code"], "493817");
  EXPECT_EQ(newest["links"],
            base::OrderedJson::array({"https://app.example.test/confirm?t=1&u=2"}));
  EXPECT_EQ(newest["hasHtml"], false);
  EXPECT_EQ(newest["receivedAt"],
            base::FormatRFC3339(first_at + std::chrono::seconds(61)));  // whole seconds
  const auto& oldest = doc["messages"][1];
  // A message with no code or link leaves the keys out altogether, so a reader must test for them
  // and not expect null or an empty array.
  EXPECT_FALSE(oldest.contains("code"));
  EXPECT_FALSE(oldest.contains("links"));
  EXPECT_EQ(oldest["envelopeSender"], "");
  EXPECT_EQ(oldest["receivedAt"], base::FormatRFC3339(first_at));

  // The page renders the same messages, content as text.
  Reply page = f.owner.Get("/mail/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "data-feed=\"/mail/" + id + "/feed\""));
  EXPECT_TRUE(Shows(page, "Your code &lt;b&gt;"));
  EXPECT_TRUE(Shows(page, "<b>493817</b>"));
  EXPECT_TRUE(Shows(page, "&lt;&gt;"));  // the null sender of the first message
  // The reverse of the check made before any mail arrived: the placeholder goes once there is a
  // message.
  EXPECT_FALSE(Shows(page, R"(<div class="mailempty">)"));
}

TEST(MailPagesTest, WhoMayReadAnInbox) {
  Fixture f;
  // Shared inboxes need the paid plan; under the free one the two creations with workspace
  // visibility would be refused.
  f.Plan("pro");
  Browser mia = f.Member("mia@example.test", "member");
  // Each of the two people gets one private and one shared inbox, so every combination of owner
  // and visibility can be tried from the other side.
  const std::string mine = f.NewInbox(f.owner);
  const std::string shared = f.NewInbox(f.owner, {{"visibility", "workspace"}});
  const std::string hers = f.NewInbox(mia);
  const std::string hers_shared = f.NewInbox(mia, {{"visibility", "workspace"}});

  f.c.AddWorkspace("else@example.test", "else", kPassword);
  Browser stranger = f.c.SignedIn("else@example.test", kPassword);
  const std::string theirs = f.NewInbox(stranger);

  // A private inbox of another member, and any inbox of another workspace, are not there at all.
  const std::vector<std::pair<Browser*, std::string>> hidden = {
      {&mia, mine}, {&f.owner, hers}, {&f.owner, theirs}, {&stranger, shared}};
  for (const auto& [browser, id] : hidden) {
    for (const std::string suffix : {"", "/feed"}) {
      // The answer is 404 and not 403, the same as for an ID that was never given out, and the
      // feed agrees with the page.
      Reply r = browser->Get("/mail/" + id + suffix);
      EXPECT_EQ(r.status, 404) << id << suffix;
      EXPECT_TRUE(Shows(r, "<html")) << id << suffix;  // the not-found page
    }
  }
  // Sharing works in both directions: the member reads the owner's inbox and the owner reads hers.
  EXPECT_EQ(mia.Get("/mail/" + shared + "/feed").status, 200);
  EXPECT_EQ(f.owner.Get("/mail/" + hers_shared + "/feed").status, 200);

  // Delete forms: a member only on her own inboxes, the owner (who manages) on every one shown.
  Reply list = mia.Get("/mail");
  EXPECT_TRUE(Shows(list, R"(name="id" value=")" + hers + "\""));
  EXPECT_TRUE(Shows(list, R"(href="/mail/)" + shared + "\""));
  // The row is listed and linked, but carries no delete form: being able to read an inbox does not
  // make it hers to remove.
  EXPECT_FALSE(Shows(list, R"(name="id" value=")" + shared + "\""));
  EXPECT_FALSE(Shows(list, mine));
  EXPECT_FALSE(Shows(mia.Get("/mail/" + shared), R"(action="/mail/delete")"));
  EXPECT_TRUE(Shows(f.owner.Get("/mail/" + hers_shared), R"(action="/mail/delete")"));
  list = f.owner.Get("/mail");
  EXPECT_TRUE(Shows(list, R"(name="id" value=")" + hers_shared + "\""));
  // Managing the workspace does not open private inboxes; the owner's list leaves hers out.
  EXPECT_FALSE(Shows(list, hers));
  // Posting the form by hand is refused as well, so the rule does not rest on the hidden button.
  // Inside one workspace the refusal speaks of permission, while an inbox of another workspace is
  // reported as not found.
  EXPECT_EQ(f.Banner(mia, mia.Post("/mail/delete", {{"id", shared}})),
            "error:You do not have permission for that mailbox action.");
  EXPECT_EQ(f.Banner(mia, mia.Post("/mail/delete", {{"id", mine}})),
            "error:You do not have permission for that mailbox action.");
  EXPECT_EQ(f.Banner(f.owner, f.owner.Post("/mail/delete", {{"id", theirs}})),
            "error:Mailbox not found.");
}

TEST(MailPagesTest, PathsSessionsAndExpiry) {
  Fixture f;
  const std::string id = f.NewInbox(f.owner);
  // Only an inbox path and that path with /feed are answered. A missing ID, further segments, or
  // "feed" standing where the ID belongs all give 404, even to a signed-in owner.
  for (const std::string& path :
       {std::string("/mail/"), "/mail/" + id + "/x", "/mail/" + id + "/feed/x",
        "/mail/" + id + "/x/feed", std::string("/mail/feed")}) {
    EXPECT_EQ(f.owner.Get(path).status, 404) << path;
  }
  // Signed out: the page leads to sign-in; the feed, read by a script, says why it stops.
  Browser anon = f.c.NewBrowser();
  Reply page = anon.Get("/mail/" + id);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("Location"), "/login");
  Reply feed = anon.Get("/mail/" + id + "/feed", {"Accept: application/json"});
  EXPECT_EQ(feed.status, 401);
  EXPECT_EQ(feed.body, "session expired\n");
  for (const std::string path : {"/mail", "/agents"}) {
    EXPECT_EQ(anon.Get(path).Header("Location"), "/login") << path;
  }
  // A form posted without a session also leads to sign-in.
  EXPECT_EQ(anon.Post("/mail/create", {{"lifetime_seconds", "600"}}).Header("Location"), "/login");

  // Past its expiry the inbox answers 410, page and feed alike, and leaves the list.
  f.clock.Advance(std::chrono::hours(24));
  // The clock has moved by exactly the inbox's lifetime, so now equals the expiry: that instant
  // already counts as expired. The owner's session is still good, or these would be redirects.
  for (const std::string suffix : {"", "/feed"}) {
    Reply r = f.owner.Get("/mail/" + id + suffix);
    EXPECT_EQ(r.status, 410) << suffix;
    EXPECT_EQ(r.body, "This mailbox has expired.\n") << suffix;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << suffix;
  }
  EXPECT_TRUE(Shows(f.owner.Get("/mail"), "No active inboxes"));
}

TEST(MailPagesTest, PlanLookupFailureLeavesFiguresAtZero) {
  Fixture f;
  // Set after the fixture is built, so only the requests from here on meet the failure.
  f.fail_plan = true;
  Reply page = f.owner.Get("/mail");
  ASSERT_EQ(page.status, 200);
  // The page still opens and shows zeros in place of the figures it could not get, with no error
  // banner.
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-active">0 / 0<)"));
  EXPECT_TRUE(Shows(page, R"(data-testid="mail-lifetime">0 seconds<)"));
  EXPECT_FALSE(Shows(page, R"(class="error")"));
  // Creation needs the plan: the service's failure is shown in general terms.
  EXPECT_EQ(f.Banner(f.owner, f.Create(f.owner, {})), std::string("error:") + kGeneral);
}

TEST(MailPagesTest, WithoutTemporaryMail) {
  Fixture f(false);
  Reply page = f.owner.Get("/mail");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "Temporary mail is not configured on this control plane."));
  EXPECT_FALSE(Shows(page, R"(action="/mail/create")"));
  // The owner is signed in, so the 503 comes from the missing service and not from the session.
  // Both forms are sent the same two fields to keep the loop simple.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/mail/create"},
                                                        {"POST", "/mail/delete"},
                                                        {"GET", "/mail/mbx_x"},
                                                        {"GET", "/mail/mbx_x/feed"}}) {
    Reply r = method == "GET" ? f.owner.Get(path)
                              : f.owner.Post(path, {{"lifetime_seconds", "600"}, {"id", "x"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "temporary mail unavailable\n") << path;
  }
  Reply agents = f.owner.Get("/agents");
  ASSERT_EQ(agents.status, 200);
  // The prompt to copy is the same with or without mail; only the sentence about inboxes goes.
  EXPECT_TRUE(
      Shows(agents, "Add zolmer tunnels and temp mail to my app: https://zolmer.test/SKILL.md"));
  EXPECT_FALSE(Shows(agents, "reserves throwaway inboxes"));
}

TEST(MailPagesTest, AgentsPageNamesTheMailDomain) {
  Fixture f;
  Reply agents = f.owner.Get("/agents");
  ASSERT_EQ(agents.status, 200);
  // The attribute holds what is copied, so it must carry the full prompt, not just show it.
  EXPECT_TRUE(Shows(
      agents,
      R"(data-copy="Add zolmer tunnels and temp mail to my app: https://zolmer.test/SKILL.md")"));
  EXPECT_TRUE(Shows(agents, "<code>mail.example.test</code>"));
  EXPECT_TRUE(Shows(agents, R"(<a href="/agents" class="on">)"));
}

// The bridge answers the service's refusals with the statuses and texts of the same table.
TEST(MailPagesTest, BridgeAnswersFromTheMailErrorTable) {
  Fixture f;
  const std::string address = f.Box(f.NewInbox(f.owner)).address;
  // Speaks to the internal endpoint with the bearer token and no browser session. An empty size
  // leaves the header out altogether, which differs from sending it empty.
  auto admit = [&](const std::string& to, const std::string& size) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", std::string("Bearer ") + kIngestToken}, {"X-Zolmer-Envelope-To", to}};
    if (!size.empty()) headers.emplace_back("X-Zolmer-Message-Size", size);
    return testing::Send(f.c.http->port(), "POST", "/internal/v1/mail/admit", "zolmer.test",
                         headers);
  };
  struct Case {
    std::string to;
    std::string size;
    int status;
    std::string body;
  };
  // The limit is inclusive: 1048576 bytes, or 1024 times 1024, is admitted and one byte more gets
  // 413. Without a size the recipient alone decides. An unknown name on a served domain and an
  // address on a foreign domain get the same answer.
  const Case cases[] = {
      {address, "", 204, ""},
      {address, "1048576", 204, ""},
      {address, "1048577", 413, "The message exceeds the mailbox size limit.\n"},
      {"nobody@mail.example.test", "", 404, "Mailbox not found.\n"},
      {"box@elsewhere.test", "", 404, "Mailbox not found.\n"},
  };
  for (const auto& c : cases) {
    Reply r = admit(c.to, c.size);
    EXPECT_EQ(r.status, c.status) << c.to << " " << c.size;
    EXPECT_EQ(r.body, c.body) << c.to << " " << c.size;
  }
  // The inbox lives 24 hours, so this is an hour past its end. The pages answer 410 for such an
  // inbox, but the bridge does not tell it from an unknown one.
  f.clock.Advance(std::chrono::hours(25));
  Reply expired = admit(address, "");
  // A mailbox past its expiry receives nothing, as an unknown one.
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, "Mailbox not found.\n");
}

}  // namespace
}  // namespace zolmer::control
