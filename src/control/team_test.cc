// The team, invitation, keys, service-account, audit and API pages over real HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "control/testing.h"
#include "http/request.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
using testing::Shows;

// A console whose clock the test moves, with one workspace whose owner is signed in.
struct Fixture {
  // Members are initialised in declaration order, not in the order of this list, and each step
  // uses the ones before it: the console takes the clock, the workspace lives in the console's
  // store, and the owner signs in to that workspace.
  Fixture()
      : clock(base::Now()),
        c(Options(clock)),
        ws(c.AddWorkspace("owner@example.test", "pat", kPassword)),
        owner(c.SignedIn("owner@example.test", kPassword)) {}
  // Static because it runs while the Fixture is still being built. The server reads its time
  // through this clock, so a later clock.Advance ages sessions and dates new keys without any
  // waiting.
  static ServerOptions Options(const base::FakeClock& clock) {
    ServerOptions o = Console::DefaultOptions();
    o.clock = clock.AsClock();
    return o;
  }
  // The events of the workspace with this action, newest first.
  std::vector<account::AuditEvent> Events(std::string_view action) {
    std::vector<account::AuditEvent> out;
    for (auto& e : c.store->AuditForAccount(ws.id, 1000, 0)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }
  // A browser signed in as a member of the workspace with the role.
  Browser Member(const std::string& email, const std::string& role) {
    // Goes through the invitation as a real member would: the store hands out the token, accepting
    // it sets the password, and the login form then opens the session. A failing step throws from
    // value(), so a test never goes on with a half-made member.
    auto m = c.store->AddMember(ws.id, email, role).value();
    (void)c.store->AcceptInvite(m.invite_token, kPassword).value();
    return c.SignedIn(email, kPassword);
  }
  // The one-shot flash of a browser's session, taken.
  std::string TakeFlash(Browser& b) {
    // Asks the server object directly with a request that carries nothing but the session cookie,
    // so no page is rendered that would use up the flash first. Call it with a signed-in browser:
    // the index operator on the jar would otherwise add an empty session cookie.
    http::Request r;
    r.header.Add("Cookie", "zolmer_sess_dev=" + b.cookies()["zolmer_sess_dev"]);
    return c.server->TakeFlash(r);
  }

  // Has to stay the first member: it is built before the console that reads it and destroyed after
  // it.
  base::FakeClock clock;
  Console c;
  account::Account ws;
  Browser owner;
};

// Finds the token of an invite link in the body, or returns an empty string, so callers can test
// for both presence and absence. The token must be exactly 32 lower-case hex digits: with a 33rd
// the word boundary fails and nothing matches.
std::string InviteToken(const Reply& r) {
  std::smatch m;
  static const std::regex link(R"(https://zolmer\.test/invite\?token=([0-9a-f]{32})\b)");
  return std::regex_search(r.body, m, link) ? m[1].str() : "";
}

// Follows one invitation from the admin's form to the guest's session, then shows that the token
// is spent. The address is typed with spaces and capitals on purpose, to tell apart what the page
// shows and what the log keeps.
TEST(TeamTest, InviteLinkShownOnceAndAccepted) {
  Fixture f;
  Reply page = f.owner.Post("/team/invite", {{"email", " New@Example.test "}, {"role", "admin"}});
  ASSERT_EQ(page.status, 200);
  const std::string token = InviteToken(page);
  ASSERT_EQ(token.size(), 32u) << page.body;
  EXPECT_TRUE(Shows(page, "new@example.test"));
  auto invites = f.Events("member.invite");
  ASSERT_EQ(invites.size(), 1u);
  // The log keeps the address as typed apart from the outer spaces, while the page shows it in
  // lower case.
  EXPECT_EQ(invites[0].target, "New@Example.test");
  EXPECT_EQ(invites[0].detail, "admin");
  EXPECT_EQ(invites[0].actor, "owner@example.test");
  // The link lives only in that answer.
  EXPECT_EQ(InviteToken(f.owner.Get("/team")), "");

  // The same address again, and the owner's, are refused on the page.
  for (const char* taken : {"new@example.test", "owner@example.test"}) {
    // A refused address is answered with the page itself and status 200, so the message and the
    // lack of a link are what tell refusal from success. The first address was invited in
    // capitals, which shows that the comparison ignores case.
    Reply again = f.owner.Post("/team/invite", {{"email", taken}, {"role", "member"}});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(Shows(again, "That email is already registered — log in instead.")) << taken;
    EXPECT_EQ(InviteToken(again), "");
  }

  Browser guest = f.c.NewBrowser();
  // Opened twice because viewing the form must not use up the token; only a successful POST does.
  for (int i = 0; i < 2; ++i) {
    Reply open = guest.Get("/invite?token=" + token);
    EXPECT_EQ(open.status, 200);
    EXPECT_TRUE(Shows(open, "<b>new@example.test</b>"));
    EXPECT_TRUE(Shows(open, "name=\"token\" value=\"" + token + "\""));
  }
  struct Refusal {
    std::string password;
    std::string message;
  };
  // The lengths sit just outside the limits, 11 against 12 and 73 against 72. The last password
  // has 12 + 1 + 1 = 14 bytes, so its length passes and only the NUL can cause the refusal. It is
  // joined from pieces because a plain literal would end at the NUL.
  const Refusal refusals[] = {
      {std::string(11, 'p'), "Password must be at least 12 characters."},
      {std::string(73, 'p'), "Password must be at most 72 bytes long."},
      {std::string("twelve bytes") + '\0' + "x", "Password must not contain a NUL character."},
  };
  for (const auto& k : refusals) {
    Reply refused = guest.Post("/invite", {{"token", token}, {"password", k.password}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(Shows(refused, k.message)) << k.message;
    // The form is shown again and the link still works.
    EXPECT_TRUE(Shows(refused, "name=\"token\" value=\"" + token + "\"")) << k.message;
    // No session may start before a password has been accepted.
    EXPECT_FALSE(guest.cookies().contains("zolmer_sess_dev"));
  }
  // The token comes from the hidden field; the query is only the fallback.
  Reply joined =
      guest.Post("/invite?token=wrong", {{"token", token}, {"password", "twelve bytes"}});
  // The password is exactly 12 bytes, the shortest one allowed. Accepting it signs the guest in at
  // once, without a visit to the login page.
  EXPECT_EQ(joined.status, 303);
  EXPECT_EQ(joined.Header("Location"), "/");
  ASSERT_TRUE(guest.cookies().contains("zolmer_sess_dev"));
  Reply home = guest.Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_TRUE(Shows(home, "data-testid=\"user-email\">new@example.test<"));

  // A fresh browser is used, so the answer depends on the token alone and not on the guest's new
  // session. A spent token and an empty one get the same message.
  Reply used = f.c.NewBrowser().Get("/invite?token=" + token);
  EXPECT_TRUE(Shows(used, "This invite link is invalid or already used."));
  EXPECT_FALSE(Shows(used, "name=\"token\""));
  EXPECT_TRUE(Shows(f.c.NewBrowser().Post("/invite", {{"token", ""}, {"password", "twelve bytes"}}),
                    "This invite link is invalid or already used."));
  // The new admin signs in with the password chosen.
  EXPECT_TRUE(
      f.c.SignedIn("new@example.test", "twelve bytes").cookies().contains("zolmer_sess_dev"));
}

// Compares the role in the store with the role in the log for each invitation. The addresses are
// in lower case without spaces, so the logged target equals the stored address and both can be
// looked up by the same string.
TEST(TeamTest, InviteAuditNamesTheRoleGiven) {
  Fixture f;
  struct Case {
    std::string email, role, given;
  } cases[] = {
      {"a@example.test", "admin", "admin"},
      {"b@example.test", "member", "member"},
      // Only admin and member exist: any other word gives a member, and the log says so.
      {"c@example.test", "owner", "member"},
      {"d@example.test", "", "member"},
  };
  // An unknown or empty role is no error: a link is still issued, and only the role given differs
  // from the one asked for.
  for (const auto& k : cases) {
    ASSERT_EQ(
        InviteToken(f.owner.Post("/team/invite", {{"email", k.email}, {"role", k.role}})).size(),
        32u)
        << k.email;
  }
  for (const auto& k : cases) {
    // Both start empty and no expected role is empty, so a missing member or a missing event fails
    // the comparison below.
    std::string role, detail;
    for (const auto& m : f.c.store->MembersForAccount(f.ws.id)) {
      if (m.email == k.email) role = m.role;
    }
    for (const auto& e : f.Events("member.invite")) {
      if (e.target == k.email) detail = e.detail;
    }
    EXPECT_EQ(role, k.given) << k.email;
    EXPECT_EQ(detail, k.given) << k.email;
  }
}

// Checks each refusal twice, by its answer and by the store, since hiding a form on the page does
// not stop a hand-made POST.
TEST(TeamTest, PermissionsAndRemoval) {
  Fixture f;
  Browser member = f.Member("mia@example.test", "member");
  Reply page = member.Get("/team");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "mia@example.test"));
  EXPECT_FALSE(Shows(page, "action=\"/team/invite\""));
  Reply invite = member.Post("/team/invite", {{"email", "x@example.test"}, {"role", "admin"}});
  EXPECT_EQ(invite.status, 403);
  EXPECT_EQ(invite.body, "your role can't invite members\n");
  EXPECT_EQ(invite.Header("Content-Type"), "text/plain; charset=utf-8");
  // Mia is the only entry here: the list leaves out the owner, and the refused invitation above
  // added nobody.
  const std::string mia = f.c.store->MembersForAccount(f.ws.id).at(0).id;
  Reply remove = member.Post("/team/remove", {{"id", mia}});
  EXPECT_EQ(remove.status, 403);
  EXPECT_EQ(remove.body, "your role can't remove members\n");
  EXPECT_EQ(f.c.store->MembersForAccount(f.ws.id).size(), 1u);

  // An admin may invite; removing another workspace's member changes nothing.
  Browser admin = f.Member("ada@example.test", "admin");
  // This is the address the member was refused for. Its success shows that the refused attempt did
  // not register it.
  EXPECT_EQ(InviteToken(admin.Post("/team/invite", {{"email", "x@example.test"}})).size(), 32u);
  account::Account other = f.c.AddWorkspace("else@example.test", "else", kPassword);
  auto stranger = f.c.store->AddMember(other.id, "s@example.test", "member").value();
  // The answer is the same redirect as for a real removal, so only the store and the log can show
  // that nothing happened. This comes before the real removal because it expects no member.remove
  // event at all.
  Reply foreign = admin.Post("/team/remove", {{"id", stranger.id}});
  EXPECT_EQ(foreign.status, 303);
  EXPECT_EQ(f.c.store->MembersForAccount(other.id).size(), 1u);
  EXPECT_TRUE(f.Events("member.remove").empty());

  Reply removed = admin.Post("/team/remove", {{"id", mia}});
  EXPECT_EQ(removed.status, 303);
  EXPECT_EQ(removed.Header("Location"), "/team");
  auto events = f.Events("member.remove");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, mia);
  EXPECT_EQ(events[0].actor, "ada@example.test");
  // The removed member's session ended with the membership.
  EXPECT_EQ(member.Get("/team").status, 303);
}

// Separates being signed in from having signed in recently: after the wait the session still opens
// pages, but forms that change something ask for the password again.
TEST(TeamTest, FormsNeedARecentSignIn) {
  Fixture f;
  // Eleven minutes is past the limit for forms, while the three minutes that
  // ServiceAccountFormsTest moves its clock are still within it.
  f.clock.Advance(std::chrono::minutes(11));
  Reply key = f.owner.Post("/keys/new", {{"label", "late"}});
  EXPECT_EQ(key.status, 303);
  // The next address is the page that holds the form, not the form's own target, because after
  // signing in again the browser arrives there with a GET. %2F is the encoded slash.
  EXPECT_EQ(key.Header("Location"), "/reauth?next=%2Fkeys");
  // The json field marks a caller that could not make use of a redirect to a page, so it gets a
  // 401 instead.
  Reply json = f.owner.Post("/keys/new", {{"label", "late"}, {"json", "1"}});
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body, "recent authentication required\n");
  EXPECT_EQ(f.owner.Post("/team/invite", {{"email", "a@example.test"}}).Header("Location"),
            "/reauth?next=%2Fteam");
  EXPECT_EQ(f.owner.Post("/settings/service-accounts/create", {{"name", "ci"}}).Header("Location"),
            "/reauth?next=%2Fsettings");
  EXPECT_TRUE(f.c.store->KeysForAccount(f.ws.id).empty());
  // Pages are not forms.
  EXPECT_EQ(f.owner.Get("/keys").status, 200);
  // Signed out, a form goes to the sign-in page first.
  EXPECT_EQ(f.c.NewBrowser().Post("/keys/new", {{"label", "x"}}).Header("Location"), "/login");
  for (const char* page : {"/team", "/keys", "/audit", "/api-docs"}) {
    EXPECT_EQ(f.c.NewBrowser().Get(page).Header("Location"), "/login") << page;
  }
}

TEST(KeysTest, NewKeyShownOnceAndScopesAndExpiry) {
  Fixture f;
  // The clock stands still during this test, so each expiry can be compared exactly, down to the
  // nanosecond.
  const base::Time now = f.clock.Now();
  struct Case {
    std::string label, scope, days;
    std::string want_scope;
    int want_days;  // 0: no expiry
  };
  // An unknown scope falls back to readonly, the weakest outcome here. Days that are zero,
  // negative, not a number or too large give a key without expiry rather than an error. 2000000
  // days is about 5476 years and is kept; 3000000 is about 8214 years, which ends past the year
  // 9999, and is dropped.
  const Case cases[] = {
      {"laptop", "publish", "30", "publish", 30},
      {"ci", "owner", "0", "readonly", 0},
      {"", "", "-3", "readonly", 0},
      {"agent", "agent", "abc", "agent", 0},
      {"big", "readonly", "99999999999999999999", "readonly", 0},
      {"plus", "publish", "+2", "publish", 2},
      {"far", "publish", "2000000", "publish", 2000000},
      {"too far", "publish", "3000000", "publish", 0},
  };
  for (const auto& k : cases) {
    Reply made = f.owner.Post("/keys/new",
                              {{"label", k.label}, {"scope", k.scope}, {"expires_days", k.days}});
    EXPECT_EQ(made.status, 303) << k.label;
    EXPECT_EQ(made.Header("Location"), "/keys");
    auto keys = f.c.store->KeysForAccount(f.ws.id);
    ASSERT_FALSE(keys.empty());
    // Keys are listed oldest first, so the one just made is at the back; the events further down
    // come newest first.
    const account::Key& key = keys.back();
    EXPECT_EQ(key.label, k.label);
    EXPECT_EQ(key.scope, k.want_scope) << k.label;
    if (k.want_days == 0) {
      EXPECT_TRUE(key.expires_at.IsZero()) << k.label;
    } else {
      // The long long factor matters: 86400 times 2000000 is 172800000000, which does not fit in
      // 32 bits.
      EXPECT_EQ(key.expires_at,
                base::Time::Unix(now.Unix() + 86400LL * k.want_days, now.Nanosecond()))
          << k.label;
    }
    // The raw key is on the first keys page after the creation, and only there.
    Reply page = f.owner.Get("/keys");
    EXPECT_TRUE(Shows(page, "id=\"new-key\"")) << k.label;
    EXPECT_TRUE(Shows(page, "--token " + key.prefix)) << k.label;
    // The first page took the key out of the flash, so a reload can show no more than the prefix
    // followed by an ellipsis.
    Reply reload = f.owner.Get("/keys");
    EXPECT_FALSE(Shows(reload, "id=\"new-key\"")) << k.label;
    EXPECT_FALSE(Shows(reload, "--token " + key.prefix));
    EXPECT_TRUE(Shows(reload, key.prefix + "…"));
  }
  // Newest first, so with eight cases the back is the first one, laptop, and index 8 - 3 = 5 is
  // the third, whose label is empty. The log calls that key unnamed although its stored label
  // stays empty.
  auto created = f.Events("key.create");
  ASSERT_EQ(created.size(), std::size(cases));
  EXPECT_EQ(created.back().target, "laptop");
  EXPECT_EQ(created.back().detail, "publish");
  EXPECT_EQ(created[std::size(cases) - 3].target, "unnamed");
  EXPECT_EQ(created[std::size(cases) - 3].detail, "readonly");

  // A JSON caller gets the key in the answer and nothing in the flash.
  Reply json = f.owner.Post("/keys/new", {{"label", "quick"}, {"scope", "publish"}},
                            {"Accept: application/json"});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  auto body = base::JsonParse(json.body).value();
  // Looking the key up in the store proves that the answer holds the whole working key and not
  // just its prefix.
  const std::string raw = body["key"];
  auto keyed = f.c.store->AccountByKey(raw);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->key.label, "quick");
  EXPECT_EQ(f.TakeFlash(f.owner), "");
}

// The owner's own key is revoked last, so that the earlier refusals can be checked against a key
// that still exists.
TEST(KeysTest, RevokeAndPermissions) {
  Fixture f;
  auto mine = f.c.store->IssueKey(f.ws.id, "mine", "publish", {}).value();
  account::Account other = f.c.AddWorkspace("else@example.test", "else", kPassword);
  auto theirs = f.c.store->IssueKey(other.id, "theirs", "publish", {}).value();

  // Revoking another workspace's key gets the same answers as success, as a redirect or as JSON,
  // and reveals nothing about whether the id exists. The store and the log show that the key was
  // left alone.
  Reply foreign = f.owner.Post("/keys/revoke", {{"id", theirs.key.id}});
  EXPECT_EQ(foreign.status, 303);
  EXPECT_EQ(foreign.Header("Location"), "/keys");
  Reply foreign_json = f.owner.Post("/keys/revoke", {{"id", theirs.key.id}, {"json", "1"}});
  EXPECT_EQ(foreign_json.status, 200);
  EXPECT_EQ(foreign_json.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(f.c.store->KeysForAccount(other.id).size(), 1u);
  EXPECT_TRUE(f.Events("key.revoke").empty());

  Browser member = f.Member("mia@example.test", "member");
  Reply page = member.Get("/keys");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(Shows(page, "action=\"/keys/new\""));
  Reply form = member.Post("/keys/new", {{"label", "x"}});
  EXPECT_EQ(form.status, 403);
  EXPECT_EQ(form.body, "your role can't manage keys\n");
  // The Accept header turns this refusal into JSON, whereas the json field in the revoke request
  // below leaves its refusal as plain text.
  Reply json = member.Post("/keys/new", {{"label", "x"}}, {"Accept: application/json"});
  EXPECT_EQ(json.status, 403);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, "{\"error\":\"your role can't manage keys\"}\n");
  Reply revoke = member.Post("/keys/revoke", {{"id", mine.key.id}, {"json", "1"}});
  EXPECT_EQ(revoke.status, 403);
  EXPECT_EQ(revoke.body, "your role can't manage keys\n");
  EXPECT_EQ(f.c.store->KeysForAccount(f.ws.id).size(), 1u);

  EXPECT_EQ(f.owner.Post("/keys/revoke", {{"id", mine.key.id}}).status, 303);
  EXPECT_TRUE(f.c.store->KeysForAccount(f.ws.id).empty());
  auto revoked = f.Events("key.revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].target, mine.key.id);
}

// Walks a service account from creation through its token to being disabled. Results come back as
// flashes, and each is taken right after its form so that it cannot be confused with the next one.
TEST(ServiceAccountFormsTest, CreateIssueDisable) {
  Fixture f;
  Reply made = f.owner.Post("/settings/service-accounts/create", {{"name", "  deploy bot "}});
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.Header("Location"), "/settings");
  EXPECT_EQ(f.TakeFlash(f.owner), "Service account created. Issue its first scoped token below.");
  auto svc = std::dynamic_pointer_cast<account::AutomationStore>(f.c.store);
  auto accounts = svc->ServiceAccountsForAccount(f.ws.id);
  ASSERT_EQ(accounts.size(), 1u);
  const std::string id = accounts[0].id;
  auto created = f.Events("service_account.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, id);
  EXPECT_EQ(created[0].detail, "deploy bot");
  // Equals the first name once that has been trimmed, so it is refused as a duplicate.
  f.owner.Post("/settings/service-accounts/create", {{"name", "deploy bot"}});
  EXPECT_EQ(f.TakeFlash(f.owner), "error:Could not create service account.");

  const std::string refused =
      "error:Could not issue token. Select at least one valid scope and check network "
      "restrictions.";
  // Sends no scope at all. The next request has a valid scope, so there only the network can be
  // the reason for the same message.
  f.owner.Post("/settings/service-accounts/token", {{"service_account_id", id}, {"label", "t"}});
  EXPECT_EQ(f.TakeFlash(f.owner), refused);
  f.owner.Post(
      "/settings/service-accounts/token",
      {{"service_account_id", id}, {"scopes", "api:read"}, {"allowed_cidrs", "not a net"}});
  EXPECT_EQ(f.TakeFlash(f.owner), refused);

  // Moves the time away from the sign-in, so that the expiry checked below can only match if it is
  // counted from the moment of issue.
  f.clock.Advance(std::chrono::minutes(3));
  const base::Time issued_at = f.clock.Now();
  // Repeated scopes fields add up, and networks may be separated by commas, spaces or line breaks.
  // The posted expires_at has no effect: the token ends 90 days after issue.
  f.owner.Post("/settings/service-accounts/token",
               {{"service_account_id", id},
                {"label", "ci"},
                {"scopes", "api:read"},
                {"scopes", "tunnels:publish"},
                {"allowed_cidrs", "10.0.0.0/8, 192.168.0.0/16\r\n127.0.0.1/32"},
                {"expires_at", "2099-01-01T00:00:00Z"}});
  const std::string flash = f.TakeFlash(f.owner);
  ASSERT_TRUE(flash.starts_with("service-token:")) << flash;
  // The marker service-token: is 14 characters long; the rest is the raw token.
  const std::string raw = flash.substr(14);
  auto keyed = f.c.store->AccountByKey(raw);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->key.service_account_id, id);
  EXPECT_EQ(keyed->key.expires_at, issued_at + std::chrono::hours(24 * 90));
  // The networks come back sorted as text, not in the order typed.
  EXPECT_EQ(keyed->key.allowed_cidrs,
            (std::vector<std::string>{"10.0.0.0/8", "127.0.0.1/32", "192.168.0.0/16"}));
  auto issued = f.Events("service_token.issued");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].target, keyed->key.id);
  EXPECT_EQ(issued[0].detail, "api:read,tunnels:publish");

  Browser member = f.Member("mia@example.test", "member");
  Reply forbidden = member.Post("/settings/service-accounts/disable", {{"service_account_id", id}});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "forbidden\n");

  f.owner.Post("/settings/service-accounts/disable", {{"service_account_id", "nope"}});
  EXPECT_EQ(f.TakeFlash(f.owner), "error:Could not disable service account.");
  f.owner.Post("/settings/service-accounts/disable", {{"service_account_id", id}});
  EXPECT_EQ(f.TakeFlash(f.owner), "Service account disabled and all of its tokens revoked.");
  // Disabling the account also ends tokens already handed out, so the raw token no longer finds a
  // key.
  EXPECT_FALSE(f.c.store->AccountByKey(raw).has_value());
  auto disabled = f.Events("service_account.disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].target, id);
  EXPECT_EQ(disabled[0].detail, "all tokens revoked");
}

// A row per event on the page: its action cell.
int Rows(const Reply& r) {
  int n = 0;
  // Stepping one past each match keeps find from returning the same place forever. Only actions
  // starting with evt. count, so the sign-in's auth.login row is left out.
  for (std::size_t at = 0; (at = r.body.find("<td class=\"mono\">evt.", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  return n;
}

// Tests the page break on both sides: 30 events fill one page, and the 31st opens a second.
TEST(AuditTest, PagesOfThirty) {
  Fixture f;
  account::Account quiet = f.c.AddWorkspace("quiet@example.test", "quiet", kPassword);
  Browser q = f.c.SignedIn("quiet@example.test", kPassword);
  // The sign-in wrote one event; 29 more make 30.
  for (int i = 0; i < 29; ++i) f.c.store->AddAudit(quiet.id, "a", "evt.n", "", "", "");
  Reply thirty = q.Get("/audit");
  EXPECT_EQ(thirty.status, 200);
  // Thirty events are shown, but the sign-in is not an evt. row, which leaves 29.
  EXPECT_EQ(Rows(thirty), 29);
  EXPECT_FALSE(Shows(thirty, "href=\"/audit?page=2\""));
  EXPECT_EQ(q.Get("/audit?page=2").Header("Location"), "/audit");

  // As the 31st event it pushes the oldest, the sign-in, onto page 2. The first page then holds
  // this one and the 29 evt.n rows, 30 in all.
  f.c.store->AddAudit(quiet.id, "a", "evt.last", "", "", "");
  Reply first = q.Get("/audit");
  EXPECT_TRUE(Shows(first, "href=\"/audit?page=2\""));
  EXPECT_FALSE(Shows(first, "rel=\"prev\""));
  EXPECT_EQ(Rows(first), 30);
  // Newest first.
  EXPECT_LT(first.body.find("evt.last"), first.body.find("evt.n"));
  Reply second = q.Get("/audit?page=2");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(Shows(second, "auth.login"));
  EXPECT_TRUE(Shows(second, "href=\"/audit?page=1\""));
  EXPECT_FALSE(Shows(second, "href=\"/audit?page=3\""));

  // Anything that is not a whole number of at least 1 is read as page 1, without a redirect.
  for (const char* page : {"0", "-4", "one", "", "1.5"}) {
    Reply r = q.Get(std::string("/audit?page=") + page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_TRUE(Shows(r, "page 1<")) << page;
  }
  // Pages past the end lead back to the first. The large numbers guard the offset arithmetic:
  // 71582789 times 30 is 2147483670, just over what a signed 32-bit integer holds, and the other
  // is the largest signed 64-bit value.
  for (const char* page : {"5", "9223372036854775807", "71582789"}) {
    Reply r = q.Get(std::string("/audit?page=") + page);
    EXPECT_EQ(r.status, 303) << page;
    EXPECT_EQ(r.Header("Location"), "/audit") << page;
  }
  // Another workspace's events stay on its own log.
  EXPECT_FALSE(Shows(f.owner.Get("/audit"), "evt."));
}

TEST(APIDocsTest, NamesTheAPI) {
  Fixture f;
  Reply r = f.owner.Get("/api-docs");
  EXPECT_EQ(r.status, 200);
  for (const char* text : {"https://zolmer.test/api/v1", "Authorization: Bearer", "Idempotency-Key",
                           "/api/v1/openapi.json", "GET /api/v1/tunnels", "GET /api/v1/usage"}) {
    EXPECT_TRUE(Shows(r, text)) << text;
  }
  // Post sends a valid CSRF token and Origin, so the 405 is about the method alone.
  EXPECT_EQ(f.owner.Post("/api-docs", {}).status, 405);
}

}  // namespace
}  // namespace zolmer::control
