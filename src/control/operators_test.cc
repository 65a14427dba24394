// Operators: the operator list, their authentication, and the two-person break-glass procedure
// over HTTP against a console on loopback.
#include "control/operators.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "control/forwarding_store_testing.h"
#include "control/testing.h"
#include "http/form.h"
#include "platform/audit/break_glass.h"

namespace zolmer::control {
namespace {

using testing::Console;
using testing::Reply;

// Tests the operator list and its authentication directly, then the break-glass procedure over
// HTTP. BreakGlassTest wraps a console with two operators and a movable clock: Alice and Bob send
// each operator's calls through Call, while Audits and Suspended read the outcome from the store
// instead of the response. The later tests build a Server over a store of their own, to hide the
// break-glass repository or to act inside SetSuspended. For the latter, BreakGlassForwardingStore
// passes its calls to an inner MemStore and the subclasses override that one method.
const std::string kAliceToken = "alice-token-0123456789abcdef";  // 28 bytes
const std::string kBobToken = "bob-token-0123456789abcdefgh";
// Built from the two tokens above, so it must stay below them: globals of one source file are
// initialised in the order they are written.
const std::string kOperators = "alice:" + kAliceToken + ",bob:" + kBobToken;

// An empty argument leaves its header out altogether, so the "" cases below test a missing header.
http::Request WithCredentials(std::string_view name, std::string_view token) {
  http::Request r;
  if (!name.empty()) r.header.Set("X-Zolmer-Operator", name);
  if (!token.empty()) r.header.Set("X-Zolmer-Operator-Token", token);
  return r;
}

TEST(OperatorSetTest, ListIsTakenWholeOrNotAtAll) {
  // The two lengths on either side of the limit: kMinTokenBytes itself and one byte less.
  const std::string t24(24, 't');
  const std::string t23(23, 't');
  struct Case {
    std::string list;
    std::size_t operators;
  } cases[] = {
      {"", 0},
      {"alice:" + t24, 0},  // approval needs a second operator
      {"alice:" + t24 + ",bob:" + t23, 0},
      {"alice:" + t24 + ",alice:" + t24 + "x", 0},
      {"alice:" + t24 + ",bob" + t24, 0},  // an entry without ":"
      {"alice:" + t24 + ", :" + t24, 0},   // an empty name
      {"alice:" + t24 + ",bob:" + t24, 2},
      // Every separator, blanks around names and tokens, and empty entries.
      {"\n alice : " + t24 + " \r\n;bob:" + t24 + ";;,carol:" + t24 + "\r,", 3},
      // A token of 24 bytes only with the blanks counted: trimmed first.
      {"alice:" + t24 + ",bob: " + t23 + " ", 0},
  };
  // Cases expecting 0 contain at least one entry that would be valid beside a second operator, so
  // a parser that kept the good entries would return 1 and fail here.
  for (const Case& c : cases) {
    EXPECT_EQ(OperatorSet::Parse(c.list).size(), c.operators) << c.list;
  }
  std::string why;
  EXPECT_TRUE(OperatorSet::Parse("alice:" + t24 + ",bob:" + t23, &why).empty());
  EXPECT_EQ(why, "the token of operator \"bob\" is shorter than 24 bytes");
  // OperatorsFromEnvironment logs this reason, so the token must not appear in it.
  EXPECT_EQ(why.find(t23), std::string::npos);
  // The name is stored trimmed, as "alice"; the lookup with blanks fails because Has compares
  // exactly.
  OperatorSet names = OperatorSet::Parse("\n alice : " + t24 + " \r\n;bob:" + t24);
  EXPECT_TRUE(names.Has("alice") && names.Has("bob"));
  EXPECT_FALSE(names.Has(" alice "));
}

TEST(OperatorSetTest, AuthenticatesNameAndToken) {
  // Everything after the first ":" is the token, colons included.
  const std::string colon_token = "abc:def:0123456789abcdefghij";
  OperatorSet set = OperatorSet::Parse("alice:" + colon_token + "\nbob:" + kBobToken);
  // Without both operators the expected refusals below would pass for the wrong reason.
  ASSERT_EQ(set.size(), 2u);
  // The second case presents what follows the second ":" of alice's token. Its refusal shows that
  // the list entry was cut at the first ":" only.
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  } cases[] = {
      {"alice", colon_token, true}, {"alice", "def:0123456789abcdefghij", false},
      {"bob", kBobToken, true},     {"bob", colon_token, false},  // another operator's token
      {"bob", "", false},                                         // known name, no token
      {"Bob", kBobToken, false},                                  // names are exact
      {"carol", kBobToken, false},                                // unknown name
      {"", kBobToken, false},       {"bob", kBobToken.substr(1), false},  // a digest of other bytes
  };
  for (const Case& c : cases) {
    auto [name, ok] = set.Authenticate(WithCredentials(c.name, c.token));
    EXPECT_EQ(ok, c.ok) << c.name << " " << c.token;
    // The presented name is returned for refused callers as well, including the empty one.
    EXPECT_EQ(name, c.name);
  }
  // An empty set knows nobody.
  EXPECT_FALSE(OperatorSet().Authenticate(WithCredentials("bob", kBobToken)).second);
}

TEST(OperatorSetTest, ReadFromTheEnvironment) {
  ::setenv("ZOLMER_OPERATORS", kOperators.c_str(), 1);
  EXPECT_EQ(OperatorsFromEnvironment().size(), 2u);
  // The server options read the same variable, so a console started from the environment gets
  // these operators.
  EXPECT_EQ(OptionsFromEnvironment().operators.size(), 2u);
  ::setenv("ZOLMER_OPERATORS", ("alice:" + kAliceToken).c_str(), 1);
  // A single operator makes the list unusable, which the caller sees as the same empty set as an
  // unset variable.
  EXPECT_TRUE(OperatorsFromEnvironment().empty());
  ::unsetenv("ZOLMER_OPERATORS");
  EXPECT_TRUE(OperatorsFromEnvironment().empty());
}

// A console with two operators and a clock the test moves.
class BreakGlassTest : public ::testing::Test {
 protected:
  // This instant is 2026-01-01T00:00:00Z, the CreatedAt expected below; times in the tests count
  // from it.
  BreakGlassTest() : clock_(base::Time::Unix(1767225600, 0)) {
    ServerOptions o = Console::DefaultOptions();
    o.clock = clock_.AsClock();
    o.operators = OperatorSet::Parse(kOperators);
    c_ = std::make_unique<Console>(o);
    // "acme" is the slug that the forms below send.
    ws_ = c_->AddWorkspace("own@example.test", "acme", "correct horse battery");
  }

  // An operator call from an address of its own (the limit is per address).
  Reply Call(int port, const std::string& path, const std::string& name, const std::string& token,
             std::vector<std::pair<std::string, std::string>> form) {
    // Encodes the fields as a form body and adds the operator headers only when they are not
    // empty, so a test can leave either one out. The port is a parameter because one test also
    // calls a second console.
    http::Values values;
    for (auto& [k, v] : form) values.Add(k, v);
    // The last octet runs from 1 to 250: the first call gets 2, the 249th gets 250 and the 250th
    // starts again at 1.
    std::vector<std::pair<std::string, std::string>> h = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"X-Forwarded-For", "198.51.100." + std::to_string(++calls_ % 250 + 1)}};
    if (!name.empty()) h.emplace_back("X-Zolmer-Operator", name);
    if (!token.empty()) h.emplace_back("X-Zolmer-Operator-Token", token);
    return testing::Send(port, "POST", path, "zolmer.test", h, values.Encode());
  }
  Reply Alice(const std::string& path, std::vector<std::pair<std::string, std::string>> form) {
    return Call(c_->http->port(), path, "alice", kAliceToken, std::move(form));
  }
  Reply Bob(const std::string& path, std::vector<std::pair<std::string, std::string>> form) {
    return Call(c_->http->port(), path, "bob", kBobToken, std::move(form));
  }
  // A new request by alice; its id.
  std::string Requested(const std::string& action) {
    // The helper returns a value, so it can only use EXPECT: the fatal ASSERT macros need a
    // function returning void.
    Reply r =
        Alice("/admin/break-glass/request",
              {{"slug", "acme"}, {"action", action}, {"reason", "ticket 4711: abuse report"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return base::JsonParse(r.body).value()["ID"].get<std::string>();
  }
  // Filters the workspace's events by exact action and keeps the store's order. It reads up to
  // 1000 events, far more than a test here writes.
  std::vector<account::AuditEvent> Audits(std::string_view action) {
    std::vector<account::AuditEvent> out;
    for (auto& e : c_->store->AuditForAccount(ws_.id, 1000, 0)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }
  bool Suspended() { return c_->store->AccountByID(ws_.id).value().suspended; }

  // Declared before c_ and so destroyed after it: the console's clock comes from this object.
  base::FakeClock clock_;
  std::unique_ptr<Console> c_;
  account::Account ws_;
  int calls_ = 0;
};

// Follows one request from creation to execution and checks response, audit record and stored flag
// along the way, then lifts the suspension through a second request.
TEST_F(BreakGlassTest, RequestApproveExecute) {
  // Subscribed to operator.*, so the check for no deliveries further down would catch an event if
  // one were written.
  ASSERT_TRUE(
      c_->store->CreateWebhookEndpoint(ws_.id, "https://hooks.example.test/in", {"operator.*"}));
  // The blanks around action and reason must be gone from the stored request: " suspend " is
  // recorded as "account.suspend".
  Reply created =
      Alice("/admin/break-glass/request",
            {{"slug", "acme"}, {"action", " suspend "}, {"reason", "  abuse <report>  "}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  const std::string id = base::JsonParse(created.body).value()["ID"].get<std::string>();
  // The unknown id tried below is also 32 characters long, so it is refused for being unknown and
  // not for its length.
  ASSERT_EQ(id.size(), 32u);
  // Compared as a whole, which pins the order of the fields, the escaped angle brackets, the
  // expiry fifteen minutes after creation and the zero time that stands for "not executed".
  EXPECT_EQ(
      created.body,
      "{\"ID\":\"" + id + "\",\"AccountID\":\"" + ws_.id +
          "\",\"Action\":\"account.suspend\",\"Reason\":\"abuse \\u003creport\\u003e\","
          "\"RequestedBy\":\"alice\",\"ApprovedBy\":\"\",\"ExecutedBy\":\"\","
          "\"Status\":\"pending\",\"CreatedAt\":\"2026-01-01T00:00:00Z\","
          "\"ExpiresAt\":\"2026-01-01T00:15:00Z\",\"ExecutedAt\":\"0001-01-01T00:00:00Z\"}\n");
  auto requested = Audits("operator.break_glass.request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].actor, "alice");
  EXPECT_EQ(requested[0].target, id);
  // The audit detail keeps the reason's characters as they are; the escapes belong to the JSON
  // answer only.
  EXPECT_EQ(requested[0].detail, "account.suspend: abuse <report>");
  // The recorded address is the forwarded one that Call sent, not the loopback address of the
  // connection.
  EXPECT_TRUE(requested[0].ip.starts_with("198.51.100.")) << requested[0].ip;

  // The requester cannot approve; an unknown id cannot be approved; the second operator can.
  for (const Reply& refused : {Alice("/admin/break-glass/approve", {{"id", id}}),
                               Bob("/admin/break-glass/approve", {{"id", std::string(32, 'f')}})}) {
    // Both refusals get the same status and text, so the answer does not tell which rule was
    // broken.
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "independent approval rejected\n");
  }
  // Not approved yet: not executable.
  EXPECT_EQ(Bob("/admin/break-glass/execute", {{"id", id}}).body, "request is not approved\n");
  // Moves the clock so that ExecutedAt, expected at 00:01:00, can be told apart from CreatedAt at
  // 00:00:00.
  clock_.Advance(std::chrono::minutes(1));
  Reply approved = Bob("/admin/break-glass/approve", {{"id", id}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto a = base::JsonParse(approved.body).value();
  EXPECT_EQ(a["ApprovedBy"], "bob");
  EXPECT_EQ(a["Status"], "approved");
  // The approval record carries the reason alone; the request and execution records put the action
  // in front of it.
  EXPECT_EQ(Audits("operator.break_glass.approve").at(0).detail, "abuse <report>");
  EXPECT_EQ(Bob("/admin/break-glass/approve", {{"id", id}}).status, 409);  // approved once

  // The requester may execute.
  Reply executed = Alice("/admin/break-glass/execute", {{"id", id}});
  ASSERT_EQ(executed.status, 200) << executed.body;
  EXPECT_EQ(executed.Header("Content-Type"), "application/json");
  auto e = base::JsonParse(executed.body).value();
  EXPECT_EQ(e["suspended"], true);
  EXPECT_EQ(e["request"]["Status"], "executed");
  EXPECT_EQ(e["request"]["ExecutedBy"], "alice");
  EXPECT_EQ(e["request"]["ExecutedAt"], "2026-01-01T00:01:00Z");
  EXPECT_TRUE(executed.body.starts_with("{\"request\":{\"ID\":\"" + id + "\""));
  EXPECT_TRUE(Suspended());
  auto done = Audits("operator.break_glass.execute");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].actor, "alice");
  EXPECT_EQ(done[0].detail, "account.suspend: abuse <report>");

  // The status is now "executed", so the handler's first check fails before the workspace is
  // touched, and the audit count below stays at 1.
  Reply again = Bob("/admin/break-glass/execute", {{"id", id}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "request is not approved\n");
  EXPECT_EQ(Audits("operator.break_glass.execute").size(), 1u);
  // Operator actions write no outbound webhook event.
  EXPECT_TRUE(c_->store->WebhookDeliveries(ws_.id, 10, 0).value().empty());

  // Lifting it the same way.
  const std::string lift = Requested("unsuspend");
  ASSERT_EQ(Bob("/admin/break-glass/approve", {{"id", lift}}).status, 200);
  Reply lifted = Bob("/admin/break-glass/execute", {{"id", lift}});
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  // The answer reports the state that the action leads to, so a completed lifting says false.
  EXPECT_EQ(base::JsonParse(lifted.body).value()["suspended"], false);
  EXPECT_FALSE(Suspended());
}

// Covers refusals in the order the handlers make them: form fields with good credentials, then bad
// credentials on each endpoint, the retired endpoints, and a console without operators.
TEST_F(BreakGlassTest, RefusedRequestsAndCredentials) {
  // " 123456789 " is 11 bytes but 9 once trimmed, one short of the minimum. "account.suspend" gets
  // the prefix a second time and matches no known action, just as "delete" and the empty action
  // do.
  struct Case {
    std::string slug, action, reason;
    int status;
    std::string body;
  } cases[] = {
      {"nope", "suspend", "a long enough reason", 404, "no such workspace\n"},
      {"acme", "suspend", " 123456789 ", 400, "a detailed reason is required\n"},
      {"acme", "account.suspend", "a long enough reason", 400,
       "could not create break-glass request\n"},
      {"acme", "delete", "a long enough reason", 400, "could not create break-glass request\n"},
      {"acme", "", "a long enough reason", 400, "could not create break-glass request\n"},
  };
  for (const Case& k : cases) {
    Reply r = Alice("/admin/break-glass/request",
                    {{"slug", k.slug}, {"action", k.action}, {"reason", k.reason}});
    EXPECT_EQ(r.status, k.status) << k.slug << " " << k.action;
    EXPECT_EQ(r.body, k.body);
    // Errors are plain text, unlike the JSON of successful calls.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The audit record is written only after the request has been created, so refused requests leave
  // none.
  EXPECT_TRUE(Audits("operator.break_glass.request").empty());

  // A real pending request, so the calls below are refused for their credentials and not for a bad
  // id.
  const std::string id = Requested("suspend");
  const int port = c_->http->port();
  // The last token is cut to 24 bytes: long enough for the list, yet its digest differs from that
  // of the full 28 bytes. The one before pairs an unknown name with a token that is valid for
  // alice.
  struct Cred {
    std::string name, token;
  } creds[] = {{"", ""},
               {"alice", ""},
               {"alice", kBobToken},
               {"mallory", kAliceToken},
               {"alice", kAliceToken.substr(0, 24)}};
  for (const char* path :
       {"/admin/break-glass/request", "/admin/break-glass/approve", "/admin/break-glass/execute"}) {
    for (const Cred& k : creds) {
      // One form carries the fields of all three endpoints, so the same call serves each path.
      Reply r = Call(port, path, k.name, k.token,
                     {{"slug", "acme"},
                      {"action", "suspend"},
                      {"reason", "a long enough reason"},
                      {"id", id}});
      EXPECT_EQ(r.status, 403) << path << " " << k.name;
      EXPECT_EQ(r.body, "operator authentication failed\n");
    }
  }
  // The direct endpoints are retired, for everyone, before any authentication.
  for (const char* path : {"/admin/suspend", "/admin/unsuspend"}) {
    Reply r = Call(port, path, "", "", {{"slug", "acme"}});
    EXPECT_EQ(r.status, 410) << path;
    EXPECT_EQ(r.body,
              "direct operator mutation retired; use the two-person break-glass workflow\n");
    // The method check wraps the handler, so a GET is answered 405 and never reaches the 410.
    EXPECT_EQ(testing::Send(port, "GET", path, "zolmer.test").status, 405);
  }
  EXPECT_FALSE(Suspended());

  // A console whose operator list was refused lets nobody in.
  ServerOptions o = Console::DefaultOptions();
  // A single operator is refused by Parse, which leaves this console with an empty set.
  o.operators = OperatorSet::Parse("alice:" + kAliceToken);
  Console lonely(o);
  // The workspace exists here too, so the request would succeed if alice were let in.
  lonely.AddWorkspace("own@example.test", "acme", "correct horse battery");
  Reply r = Call(lonely.http->port(), "/admin/break-glass/request", "alice", kAliceToken,
                 {{"slug", "acme"}, {"action", "suspend"}, {"reason", "a long enough reason"}});
  EXPECT_EQ(r.status, 403);
}

// Two requests made at minute 0 both expire at minute 15. One is approved at minute 14 and
// executed too late, the other is never approved in time.
TEST_F(BreakGlassTest, FifteenMinutesFromTheRequest) {
  const std::string late_approval = Requested("suspend");
  const std::string late_execution = Requested("suspend");
  clock_.Advance(std::chrono::minutes(14));
  ASSERT_EQ(Bob("/admin/break-glass/approve", {{"id", late_execution}}).status, 200);
  // The clock now stands exactly at expires_at, which already counts as expired because the
  // handler requires a time before it.
  clock_.Advance(std::chrono::minutes(1));
  // Approval did not extend the window.
  Reply r = Bob("/admin/break-glass/execute", {{"id", late_execution}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "request is not approved\n");
  // The window binds approval as well: this request is still pending but can no longer be
  // approved.
  EXPECT_EQ(Bob("/admin/break-glass/approve", {{"id", late_approval}}).status, 409);
  EXPECT_FALSE(Suspended());
  EXPECT_TRUE(Audits("operator.break_glass.execute").empty());
}

// ForwardingStore does not offer the break-glass interface, so the server's cast gives null even
// though the MemStore inside implements it.
TEST(BreakGlassRepositoryTest, UnavailableWithoutTheRepository) {
  auto inner = std::make_shared<account::MemStore>();
  auto store = std::make_shared<testing::ForwardingStore>(inner);
  ServerOptions o = Console::DefaultOptions();
  o.operators = OperatorSet::Parse(kOperators);
  auto server = Server::New(store, "zolmer.test", "wss://zolmer.test", o);
  http::TestServer http(server->Handler());
  (void)inner->CreateAccount("own@example.test", "acme", "free").value();
  for (const char* path :
       {"/admin/break-glass/request", "/admin/break-glass/approve", "/admin/break-glass/execute"}) {
    // The credentials are valid because authentication comes first; with bad ones the answer would
    // be 403 and the missing repository would not show.
    Reply r = testing::Send(
        http.port(), "POST", path, "zolmer.test",
        {{"Content-Type", "application/x-www-form-urlencoded"},
         {"X-Zolmer-Operator", "bob"},
         {"X-Zolmer-Operator-Token", kBobToken}},
        "slug=acme&action=suspend&reason=a+long+enough+reason&id=" + std::string(32, 'a'));
    // The repository is looked for before the form is read, so the made-up id plays no part.
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "break-glass repository unavailable\n");
  }
}

// A store that forwards the break-glass repository as well, for tests to step into a call.
class BreakGlassForwardingStore : public testing::ForwardingStore,
                                  public platform::audit::BreakGlassRepository {
 public:
  using ForwardingStore::ForwardingStore;

  // The class derives from both interfaces, so the server's cast from the store finds this one.
  // Each override hands its arguments to the inner store unchanged; subclasses need only replace
  // the call they want to step into.
  base::Result<platform::audit::BreakGlassRequest> ApproveBreakGlass(std::string_view id,
                                                                     std::string_view approver,
                                                                     base::Time now) override {
    return inner()->ApproveBreakGlass(id, approver, now);
  }
  base::Result<platform::audit::BreakGlassRequest> BreakGlassByID(std::string_view id) override {
    return inner()->BreakGlassByID(id);
  }
  base::Result<void> CreateBreakGlass(const platform::audit::BreakGlassRequest& r) override {
    return inner()->CreateBreakGlass(r);
  }
  base::Result<platform::audit::BreakGlassRequest> ExecuteBreakGlass(std::string_view id,
                                                                     std::string_view executor,
                                                                     base::Time now) override {
    return inner()->ExecuteBreakGlass(id, executor, now);
  }
};

// A store whose suspension of a workspace waits, after it is stored, until the opposite change
// arrives (or a second has passed): without ordering, the opposite execution would finish
// inside the first one.
class SlowSuspension : public BreakGlassForwardingStore {
 public:
  using BreakGlassForwardingStore::BreakGlassForwardingStore;

  // The server's workspace lock keeps the opposite change out, so the suspension waits its full
  // second and finishes before the lifting starts. Without that lock the lifting would arrive
  // during the wait and store its flag, and the suspension could still be audited last while the
  // flag said otherwise.
  base::Result<void> SetSuspended(std::string_view id, bool suspended) override {
    auto done = ForwardingStore::SetSuspended(id, suspended);
    // Taken after the inner store has been changed, so mu_ covers only the two flags.
    std::unique_lock lock(mu_);
    if (suspended) {
      suspending_ = true;
      cv_.notify_all();
      // The wait releases mu_, which lets the opposite call set lifted_. The predicate also covers
      // a spurious wake-up and a lifting that came earlier.
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return lifted_; });
    } else {
      lifted_ = true;
      cv_.notify_all();
    }
    return done;
  }
  // Waits until a suspension is inside SetSuspended.
  bool AwaitSuspending() {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds and returns false, so a suspension that never arrives fails the
    // test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return suspending_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither flag is ever reset, so one store object serves a single pair of suspension and
  // lifting.
  bool suspending_ = false;
  bool lifted_ = false;
};

// Runs a suspension and a lifting of one workspace at the same time and requires the stored flag
// to agree with the newest execution record.
TEST(BreakGlassConcurrencyTest, OppositeExecutionsLeaveTheFlagOfTheLastOne) {
  auto inner = std::make_shared<account::MemStore>();
  auto store = std::make_shared<SlowSuspension>(inner);
  ServerOptions o = Console::DefaultOptions();
  o.operators = OperatorSet::Parse(kOperators);
  auto server = Server::New(store, "zolmer.test", "wss://zolmer.test", o);
  http::TestServer http(server->Handler());
  const account::Account ws = inner->CreateAccount("own@example.test", "acme", "free").value();

  // Gives each call an address of its own. The second thread starts only once the first one's
  // request is inside the store, so their increments do not overlap.
  int calls = 0;
  auto call = [&](const std::string& path, const std::string& name, const std::string& token,
                  const std::string& body) {
    // The longer timeout leaves room for the second execution, which waits behind the first for
    // about a second.
    return testing::Send(http.port(), "POST", path, "zolmer.test",
                         {{"Content-Type", "application/x-www-form-urlencoded"},
                          {"X-Forwarded-For", "203.0.113." + std::to_string(++calls)},
                          {"X-Zolmer-Operator", name},
                          {"X-Zolmer-Operator-Token", token}},
                         body, std::chrono::seconds(20));
  };
  // Creates and approves a request but does not execute it, so both are ready before either thread
  // starts.
  auto approved = [&](const std::string& action) {
    Reply r = call("/admin/break-glass/request", "alice", kAliceToken,
                   "slug=acme&action=" + action + "&reason=ticket+4711+abuse");
    const std::string id = base::JsonParse(r.body).value()["ID"].get<std::string>();
    EXPECT_EQ(call("/admin/break-glass/approve", "bob", kBobToken, "id=" + id).status, 200);
    return id;
  };
  const std::string suspend = approved("suspend");
  const std::string lift = approved("unsuspend");

  // Each reply is written by one thread and read only after both have been joined.
  Reply first, second;
  std::thread a(
      [&] { first = call("/admin/break-glass/execute", "alice", kAliceToken, "id=" + suspend); });
  // From here the first execution is inside SetSuspended and holds the workspace lock, so the
  // second one is sure to meet it.
  ASSERT_TRUE(store->AwaitSuspending());
  std::thread b(
      [&] { second = call("/admin/break-glass/execute", "bob", kBobToken, "id=" + lift); });
  a.join();
  b.join();
  // Both succeed because they are different requests: the lock puts them in order and turns
  // neither away.
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;

  // The last execution in the audit log is the one whose flag the workspace carries.
  std::string last;
  for (const auto& e : inner->AuditForAccount(ws.id, 100, 0)) {
    if (e.action == "operator.break_glass.execute") {
      last = e.detail;
      break;  // newest first
    }
  }
  const bool suspended = inner->AccountByID(ws.id).value().suspended;
  // Holds for either order. If the lifting came last, the detail starts with "account.unsuspend:",
  // the left side is false, and so must the flag be.
  EXPECT_EQ(last.starts_with("account.suspend:"), suspended) << last;
}

// The window closes while the change is being stored: an execution that passed its checks is
// finalised and audited as of the instant it was checked, never left half done.
TEST(BreakGlassDeadlineTest, AnExecutionCheckedInTimeIsFinalised) {
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  // Advances the clock by two seconds once the flag is stored, which puts the end of the window
  // between the change and its finalisation.
  struct SlowStore : BreakGlassForwardingStore {
    using BreakGlassForwardingStore::BreakGlassForwardingStore;
    base::Result<void> SetSuspended(std::string_view id, bool suspended) override {
      auto done = ForwardingStore::SetSuspended(id, suspended);
      clock->Advance(std::chrono::seconds(2));
      return done;
    }
    // Set after construction, since the inherited constructors have no parameter for it.
    base::FakeClock* clock = nullptr;
  };
  // The inner store gets the same clock as the server, so both see the jump.
  auto inner =
      std::make_shared<account::MemStore>(account::MemStore::Options{.now = clock.AsClock()});
  auto store = std::make_shared<SlowStore>(inner);
  store->clock = &clock;
  ServerOptions o = Console::DefaultOptions();
  o.clock = clock.AsClock();
  o.operators = OperatorSet::Parse(kOperators);
  auto server = Server::New(store, "zolmer.test", "wss://zolmer.test", o);
  http::TestServer http(server->Handler());
  const account::Account ws = inner->CreateAccount("own@example.test", "acme", "free").value();
  auto call = [&](const std::string& path, const std::string& name, const std::string& token,
                  const std::string& body) {
    return testing::Send(http.port(), "POST", path, "zolmer.test",
                         {{"Content-Type", "application/x-www-form-urlencoded"},
                          {"X-Zolmer-Operator", name},
                          {"X-Zolmer-Operator-Token", token}},
                         body);
  };
  Reply requested = call("/admin/break-glass/request", "alice", kAliceToken,
                         "slug=acme&action=suspend&reason=ticket+4711+abuse");
  ASSERT_EQ(requested.status, 201) << requested.body;
  const std::string id = base::JsonParse(requested.body).value()["ID"].get<std::string>();
  ASSERT_EQ(call("/admin/break-glass/approve", "bob", kBobToken, "id=" + id).status, 200);
  // Leaves one second of the window. The handler reads 00:14:59 and passes its checks, then the
  // store moves the clock to 00:15:01. Finalisation still succeeds because it is given the earlier
  // reading; a fresh one would lie past the 00:15:00 expiry.
  clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));

  Reply executed = call("/admin/break-glass/execute", "bob", kBobToken, "id=" + id);
  ASSERT_EQ(executed.status, 200) << executed.body;
  EXPECT_TRUE(inner->AccountByID(ws.id).value().suspended);
  // The flag, the request's status and the audit record are written by separate calls, so each is
  // checked in the store.
  EXPECT_EQ(inner->BreakGlassByID(id).value().status, "executed");
  int audited = 0;
  for (const auto& e : inner->AuditForAccount(ws.id, 100, 0)) {
    // The comparison adds 1 for a matching event and 0 for any other.
    audited += e.action == "operator.break_glass.execute";
  }
  EXPECT_EQ(audited, 1);
}

}  // namespace
}  // namespace zolmer::control
