// Sessions, permissions and the per-session stashes in process, with concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/memstore.h"
#include "account/rules.h"
#include "account/sha256.h"
#include "base/clock.h"
#include "control/request_values.h"
#include "control/server.h"
#include "control/stash.h"

namespace zolmer::control {
namespace {

using namespace std::chrono_literals;

TEST(StashTest, AValueIsShownOnceAndExpiresWithTheSession) {
  base::FakeClock clock(base::Time::Unix(1767225600));
  Stash<std::string> s(Stash<std::string>::Options{.clock = clock.AsClock()});
  s.Set("k", "one");
  s.Set("k", "two");
  s.Set("", "ignored");
  // The second Set of "k" replaced the first and the empty key stored nothing, which leaves one
  // entry.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.Take("k"), "two");
  EXPECT_EQ(s.Take("k"), std::nullopt);
  EXPECT_EQ(s.Take(""), std::nullopt);

  s.Set("old", "x");
  // One second short of 30 days the value is still there. At exactly 30 days it is gone, so the
  // limit itself counts as expired.
  clock.Advance(std::chrono::hours(24 * 30) - 1s);
  EXPECT_EQ(s.Take("old"), "x");
  s.Set("old", "y");
  clock.Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(s.Take("old"), std::nullopt);
  // The expired entry does not stay behind after the Take that refused it.
  EXPECT_EQ(s.size(), 0u);
}

TEST(StashTest, AtTheCapExpiredEntriesGoFirstThenTheOldest) {
  base::FakeClock clock(base::Time::Unix(1767225600));
  Stash<int> s(Stash<int>::Options{.clock = clock.AsClock(), .max_entries = 3});
  s.Set("expired", 0);
  // 31 days is past the 30-day lifetime, so "expired" is dead before the other keys arrive.
  clock.Advance(std::chrono::hours(24 * 31));
  s.Set("a", 1);
  s.Set("b", 2);
  s.Set("c", 3);  // the expired entry makes room
  EXPECT_EQ(s.size(), 3u);
  s.Set("d", 4);  // now the oldest live one goes
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.Take("a"), std::nullopt);
  EXPECT_EQ(s.Take("b"), 2);
  EXPECT_EQ(s.Take("c"), 3);
  EXPECT_EQ(s.Take("d"), 4);
  // Setting a key again makes it the newest.
  s.Set("x", 1);
  s.Set("y", 2);
  s.Set("z", 3);
  s.Set("x", 10);
  // By age the keys are now y, z, x, because the second Set moved x to the back. With three
  // entries as the cap, w pushes out y.
  s.Set("w", 4);
  EXPECT_EQ(s.Take("y"), std::nullopt);
  EXPECT_EQ(s.Take("x"), 10);
}

// Four threads race for the same 200 keys while each also writes keys of its own, so that takes
// and inserts overlap.
TEST(StashTest, ConcurrentTakersGetEachValueExactlyOnce) {
  Stash<int> s;
  constexpr int kKeys = 200;
  constexpr int kThreads = 4;
  for (int i = 0; i < kKeys; ++i) s.Set("k" + std::to_string(i), i);
  std::atomic<int> got{0};
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        if (auto v = s.Take("k" + std::to_string(i))) {
          ++got;
          sum += *v;
        }
        s.Set("own" + std::to_string(t) + "-" + std::to_string(i), i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.load(), kKeys);
  // 0 + 1 + ... + 199 = 200 * 199 / 2 = 19900. The count shows how many takes succeeded, and the
  // sum shows that they got the right values.
  EXPECT_EQ(sum.load(), kKeys * (kKeys - 1) / 2);
  // The shared keys are all taken, which leaves the 4 * 200 = 800 that the threads wrote. The
  // default cap has to leave room for them.
  EXPECT_EQ(s.size(), static_cast<std::size_t>(kThreads * kKeys));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.clock = clock_.AsClock();
    o.dl_dir = "";
    // Server and store run on the same fake clock, so a session's times and the checks against
    // them move together.
    server_ = Server::New(store_, "console.test", "wss://console.test", o);
    owner_ = *store_->CreateAccount("owner@example.test", "acme", account::FreePlan().name);
  }

  // A signed-in request: the session is made as a sign-in would, and its cookie carried.
  http::Request SignIn(std::string_view email, std::string_view role) {
    http::Request sign_in;
    Response w;
    EXPECT_TRUE(server_->NewSession(w, sign_in, owner_.id, email, role));
    std::string cookie(w.header().Get("Set-Cookie"));
    http::Request r;
    // Keeps "name=value" and drops the attributes, which a browser does not send back. Both
    // requests are plain ones, so the cookie name that was set is the one looked up.
    r.header.Set("Cookie", cookie.substr(0, cookie.find(';')));
    return r;
  }

  // Declared before store_, whose initializer uses it.
  base::FakeClock clock_{base::Time::Unix(1767225600)};
  std::shared_ptr<account::MemStore> store_ =
      account::NewMemStore(account::MemStore::Options{.now = clock_.AsClock()});
  std::shared_ptr<Server> server_;
  account::Account owner_;
};

TEST_F(SessionTest, PermissionsFollowTheSessionsRole) {
  http::Request owner = SignIn("owner@example.test", "owner");
  http::Request member = SignIn("member@example.test", "member");
  http::Request none;
  http::Request empty;
  // A cookie that is present but empty must count as no session, just as a missing one does.
  empty.header.Set("Cookie", "zolmer_sess_dev=");
  EXPECT_TRUE(server_->Can(owner, "keys.manage"));
  EXPECT_FALSE(server_->Can(member, "keys.manage"));
  EXPECT_TRUE(server_->Can(member, "audit.read"));
  for (const auto* r : {&none, &empty}) {
    EXPECT_FALSE(server_->Session(*r));
    EXPECT_FALSE(server_->Current(*r));
    EXPECT_FALSE(server_->Can(*r, "workspace.read"));
    EXPECT_FALSE(server_->StepUpFresh(*r));
  }
  // The member's session carries the owner's account id: Current gives the workspace, not the
  // person.
  EXPECT_EQ(server_->Current(member)->id, owner_.id);
}

TEST_F(SessionTest, ClearingEndsTheStoredSessionAndTheCookie) {
  http::Request r = SignIn("owner@example.test", "owner");
  const std::string token = server_->SessionToken(r);
  // The store's key is the SHA-256 hex of the cookie value, so the two accessors differ by that
  // one hash.
  EXPECT_EQ(token, account::Sha256Hex(server_->SessionMapKey(r)));
  ASSERT_TRUE(store_->GetSession(token));
  Response w;
  server_->ClearSession(w, r);
  EXPECT_FALSE(store_->GetSession(token));
  EXPECT_EQ(w.header().Get("Set-Cookie"),
            "zolmer_sess_dev=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The request still sends its old cookie, but the record behind it is gone.
  EXPECT_FALSE(server_->Session(r));
}

TEST_F(SessionTest, TheAuditActorIsTheSessionsAddressElseTheWorkspaces) {
  http::Request member = SignIn("member@example.test", "member");
  // A session without an email, to reach the fallback to the account's address.
  http::Request nameless = SignIn("", "owner");
  server_->Audit(owner_, member, "key.create", "k1", "");
  server_->Audit(owner_, nameless, "key.revoke", "k1", "");
  // Events come newest first, so the later key.revoke is at index 0.
  auto events = store_->AuditForAccount(owner_.id, 10, 0);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].action, "key.revoke");
  EXPECT_EQ(events[0].actor, "owner@example.test");
  EXPECT_EQ(events[1].action, "key.create");
  EXPECT_EQ(events[1].actor, "member@example.test");
}

TEST_F(SessionTest, StashesBelongToTheBrowserSession) {
  // Two sign-ins of one person get different tokens, and therefore separate stashes.
  http::Request a = SignIn("owner@example.test", "owner");
  http::Request b = SignIn("owner@example.test", "owner");
  http::Request none;
  // There is no cookie and so no key: the message is dropped rather than kept for the next visitor
  // without a session.
  server_->SetFlash(none, "lost");
  EXPECT_EQ(server_->TakeFlash(none), "");
  server_->SetFlash(a, "saved");
  server_->SetRecoveryCodes(a, {"c1", "c2"});
  server_->SetMFASetup(b, "SECRET");
  EXPECT_EQ(server_->TakeFlash(b), "");
  EXPECT_EQ(server_->TakeFlash(a), "saved");
  EXPECT_EQ(server_->TakeFlash(a), "");
  EXPECT_EQ(server_->TakeRecoveryCodes(a), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(server_->TakeRecoveryCodes(a).empty());
  EXPECT_EQ(server_->TakeMFASetup(a), "");
  EXPECT_EQ(server_->TakeMFASetup(b), "SECRET");
}

// Each round makes its own session, so a role or flash leaking across from another thread would be
// counted as a failure.
TEST_F(SessionTest, ConcurrentSignInsLookupsAndStashes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        http::Request r = SignIn("owner@example.test", i % 2 ? "member" : "owner");
        const std::string text = std::to_string(t) + "/" + std::to_string(i);
        server_->SetFlash(r, text);
        // Even rounds sign in as owner, who has keys.manage, and odd ones as member, who lacks it.
        // Step-up stays fresh because all threads together advance the clock by 4 * 25 = 100 ms,
        // far below ten minutes.
        if (!server_->Current(r) || server_->Can(r, "keys.manage") != (i % 2 == 0) ||
            !server_->StepUpFresh(r) || server_->TakeFlash(r) != text) {
          ++failures;
        }
        clock_.Advance(1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ServerRulesTest, ReturnPathsEventIdsAndSettings) {
  // "/keys" itself maps to "/settings" because its prefix ends in a slash; "/access" has no slash
  // in its prefix and maps to itself.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/keys/new", "/keys"},          {"/keys", "/settings"},
      {"/domains/verify", "/domains"}, {"/team/invite", "/team"},
      {"/billing/plan", "/billing"},   {"/access", "/access"},
      {"/audit/export", "/settings"},  {"/settings/sso", "/settings"}};
  for (const auto& [path, want] : paths) EXPECT_EQ(StepUpReturnPath(path), want) << path;

  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewEventID();
    // 16 bytes in hex. The clock-based fallback id is longer and would fail here.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);

  http::Request r;
  http::Form form;
  // b is the largest 64-bit value and c is one more, which must be refused rather than wrapped. d
  // has trailing letters and e is empty.
  form.query =
      http::ParseQuery("a=-5&b=9223372036854775807&c=9223372036854775808&d=12abc&e=").values;
  SetForm(r, form);
  EXPECT_EQ(FormNumber(r, "a"), -5);
  EXPECT_EQ(FormNumber(r, "b"), INT64_MAX);
  for (std::string bad : {"c", "d", "e", "missing"}) EXPECT_EQ(FormNumber(r, bad), std::nullopt);

  // Case and surrounding spaces don't matter for these words. The second list shows that an empty
  // setting and near misses such as "of" leave verification on.
  for (std::string off : {"0", "no", " OFF ", "False"}) {
    EXPECT_FALSE(RequireEmailVerification(off)) << off;
  }
  for (std::string on : {"", "1", "yes", "disabled", "of"}) {
    EXPECT_TRUE(RequireEmailVerification(on)) << on;
  }
}

}  // namespace
}  // namespace zolmer::control
