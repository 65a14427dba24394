// The mailbox API over a console on loopback with the memory store and an in-memory mailbox
// service whose plans come from the store, as in the hosted modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/rules.h"
#include "base/json.h"
#include "control/testing.h"
#include "platform/entitlements/entitlements.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tm = product::tempmail;
namespace ent = platform::entitlements;
using testing::Browser;
using testing::Console;
using testing::Reply;

// A body that is not JSON is recorded as a failure and a null value comes back, so the test goes
// on. ASSERT cannot be used here because it needs a function returning void.
base::Json Body(const Reply& r) {
  auto v = base::JsonParse(r.body);
  EXPECT_TRUE(v.has_value()) << r.status << " " << r.body;
  return v ? *v : base::Json();
}

// Reads the coded error shape, {"error":{"code":...,"message":...}}. The key check's own refusals
// hold a plain string under "error", so neither this nor Message can read them; tests of those
// compare the body or the content type instead.
std::string Code(const Reply& r) { return Body(r)["error"]["code"].get<std::string>(); }
std::string Message(const Reply& r) { return Body(r)["error"]["message"].get<std::string>(); }

// A mailbox service over the console's store: the workspace's plan from the built-in catalog
// with the store's overrides.
std::shared_ptr<tm::Service> MailService(std::shared_ptr<account::Store> store) {
  // The resolver holds its own reference to the store, so the store lives at least as long as the
  // service that asks it for plans.
  auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
      [store](const base::Context& ctx, std::string_view id) -> base::Result<ent::Snapshot> {
        // The account is read anew on each resolution, so a plan or override changed in the store
        // during a test counts from the next one. An unknown workspace fails with the store's own
        // error.
        auto a = store->AccountByID(id);
        if (!a) return base::Fail(a.error());
        // Built for each call, with only the overrides wired in. They come from the same store
        // object, seen through its override interface, which is where Fixture::Grant writes.
        ent::Service plans{.overrides = account::As<ent::OverrideRepository>(store)};
        return plans.Snapshot(ctx, a->id, "temporary-mail", a->plan_name, base::Now());
      });
  // This one domain is the reason every generated address ends in "@mail.example.test".
  auto svc = tm::NewService(tm::NewMemoryRepository(), resolver, {"mail.example.test"});
  EXPECT_TRUE(svc.has_value());
  (*svc)->auditor =
      std::make_shared<tm::AuditorFunc>([store](const base::Context&, const tm::AuditEvent& e) {
        // Mail events land in the same audit log as the console's own, which lets a test read them
        // back with AuditForAccount.
        store->AddAudit(e.account_id, e.actor, e.action, e.target, e.ip, e.detail);
      });
  // The dereferenced result is an lvalue, so without the move the shared pointer would be copied
  // out rather than handed over.
  return std::move(*svc);
}

// One console with one workspace, one browser and, unless told otherwise, a mailbox service.
// Members are initialised in the order they are declared, and that order matters: the workspace
// and the browser are both made from the console.
struct Fixture {
  explicit Fixture(bool with_mail = true)
      : c(Console::DefaultOptions(), [this, with_mail](Server& s) {
          // The same pointer goes to the server and to the fixture, so a test can put mail or
          // mailboxes straight into the service and then read them over HTTP. With false nothing
          // is attached, and the mailbox routes answer 503.
          if (with_mail) s.WithTemporaryMail(mail = MailService(s.store()), "");
        }) {}

  // Declared after the console, this pointer would be assigned before its own initialisation,
  // which would then reset it to null.
  std::shared_ptr<tm::Service> mail;  // before the console, which sets it
  Console c;
  account::Account ws = c.AddWorkspace("pat@example.test", "pat", "correct horse battery");
  Browser b = c.NewBrowser();

  // A token of a new service account with the scopes.
  std::string Token(std::vector<std::string> scopes = {"mail:read", "mail:write"}) {
    // Each call makes a separate service account, named ci-1, ci-2 and so on, since the store
    // refuses a second account of the same name. Tokens from two calls therefore belong to
    // different accounts.
    auto svc = account::As<account::AutomationStore>(c.store);
    auto sa = svc->CreateServiceAccount(ws.id, "ci-" + std::to_string(++accounts));
    EXPECT_TRUE(sa.has_value());
    // Overwritten by each call, so it names only the account of the latest token.
    last_service_account = sa->id;
    // The two empty arguments mean no network limit and no expiry.
    auto tok = svc->IssueServiceToken(ws.id, sa->id, "t", scopes, {}, {});
    EXPECT_TRUE(tok.has_value()) << tok.error().message();
    return tok->raw;
  }
  void Grant(std::string name, std::optional<bool> feature, std::optional<std::int64_t> quota) {
    // Exactly one of the two values is expected. The kind follows from whether the feature is
    // present, not from its value, so Grant("mail.api", false, nullopt) is a "feature" override
    // that switches the feature off. A failed ASSERT leaves only this function, and the test goes
    // on.
    ASSERT_TRUE(c.store
                    ->PutEntitlementOverride({}, {.account_id = ws.id,
                                                  .product = "temporary-mail",
                                                  .name = std::move(name),
                                                  .kind = feature ? "feature" : "quota",
                                                  .bool_value = feature,
                                                  .int_value = quota,
                                                  .reason = "test"})
                    .has_value());
  }
  Reply Call(const std::string& key, const std::string& method, const std::string& target,
             const std::string& body = "", const std::string& idem = "") {
    // An empty argument leaves its header out altogether, which is how the tests send a request
    // with no key or no Idempotency-Key.
    std::vector<std::string> h;
    if (!key.empty()) h.push_back("Authorization: Bearer " + key);
    if (!idem.empty()) h.push_back("Idempotency-Key: " + idem);
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return b.Send(method, target, h, body);
  }
  // A mailbox made through the API.
  base::Json Create(const std::string& key, const std::string& body) {
    // The counter gives each create a key of its own; with a repeated one the second call would
    // replay the first answer and make no mailbox. "create-1" is exactly 8 characters, the
    // shortest key the API takes.
    Reply r = Call(key, "POST", "/api/v1/mailboxes", body, "create-" + std::to_string(++creates));
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r);
  }
  int accounts = 0;
  int creates = 0;
  std::string last_service_account;
};

// Walks the checks from the outside in: is there a service, is the key accepted, does it hold the
// scope and belong to a service account, and does the plan include the API.
TEST(MailboxAPITest, Gating) {
  {
    // The calls carry no key at all and still get 503 rather than 401, so the missing service is
    // noticed before the key is looked at.
    Fixture off(false);
    for (const char* path : {"/api/v1/mailboxes", "/api/v1/mailboxes/mbx_1"}) {
      Reply r = off.Call("", "GET", path);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
      EXPECT_EQ(Code(r), "mail_unavailable");
      EXPECT_EQ(Message(r), "temporary mail is unavailable");
    }
  }
  Fixture f;
  // A workspace key with every scope still belongs to no service account.
  auto wide = f.c.store->IssueKey(f.ws.id, "agent", "agent", base::Time());
  ASSERT_TRUE(wide.has_value());
  // The key does hold the scope, so its 403 in the table can only come from the missing service
  // account.
  ASSERT_TRUE(wide->key.HasScope("mail:write"));
  const std::string reader = f.Token({"mail:read"});
  const std::string writer = f.Token();
  const struct {
    std::string key, method, path, body;
    int status;
    std::string code;  // empty: the plain document of the key check
  } before[] = {
      {wide->raw, "GET", "/api/v1/mailboxes", "", 403, "service_account_required"},
      {wide->raw, "POST", "/api/v1/mailboxes", "{}", 403, "service_account_required"},
      {reader, "POST", "/api/v1/mailboxes", "{}", 403, ""},
      {reader, "DELETE", "/api/v1/mailboxes/mbx_1", "", 403, ""},
      {"", "GET", "/api/v1/mailboxes", "", 401, ""},
  };
  // One idempotency key serves every row. The second and third rows send the same POST with the
  // same body, yet the third gets its own scope refusal and not a replay of the second, so these
  // refusals are not recorded under the key.
  for (const auto& c : before) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = f.Call(c.key, c.method, c.path, c.body, "gate-key-1");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(Code(r), c.code);
    }
  }
  // The writer is let in here, so the 402 answers below come from the override alone.
  Reply ok = f.Call(writer, "GET", "/api/v1/mailboxes");
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Without the feature in the plan every operation is refused, reads and writes alike.
  f.Grant("mail.api", false, std::nullopt);
  // No mailbox mbx_1 exists, so a 402 on its paths instead of a 404 shows that the plan is checked
  // before the mailbox is looked up.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/mailboxes"},
                                                        {"POST", "/api/v1/mailboxes"},
                                                        {"GET", "/api/v1/mailboxes/mbx_1"},
                                                        {"GET", "/api/v1/mailboxes/mbx_1/messages"},
                                                        {"DELETE", "/api/v1/mailboxes/mbx_1"}}) {
    Reply r = f.Call(writer, method, path, method == "POST" ? "{}" : "", "gate-key-2");
    EXPECT_EQ(r.status, 402) << method << " " << path << " " << r.body;
    EXPECT_EQ(Code(r), "plan_required");
    EXPECT_EQ(Message(r), "temporary-mail API access is not included in this plan");
  }
}

// The key is unknown to the store, so a 404 instead of a 401 proves that the shape of the path was
// judged first.
TEST(MailboxAPITest, MalformedPathsAreNotFoundBeforeTheKey) {
  Fixture f;
  // ("/api/v1/mailboxes//messages" never gets here: the multiplexer cleans it with a redirect.)
  for (const char* path : {"/api/v1/mailboxes/", "/api/v1/mailboxes/mbx_1/messages/msg_1",
                           "/api/v1/mailboxes/mbx_1/x", "/api/v1/mailboxes/mbx_1/"}) {
    for (const char* method : {"GET", "DELETE"}) {
      Reply r = f.Call("zk_unknown", method, path);
      EXPECT_EQ(r.status, 404) << method << " " << path << " " << r.body;
      EXPECT_EQ(Code(r), "not_found");
      EXPECT_EQ(Message(r), "resource not found");
    }
  }
  // A well-formed path asks for the key, which the store does not know.
  Reply r = f.Call("zk_unknown", "GET", "/api/v1/mailboxes/mbx_1/messages");
  EXPECT_EQ(r.status, 401);
  // The whole body is compared: this is the plain form, with a string under "error" and a newline
  // at the end.
  EXPECT_EQ(r.body, "{\"error\":\"invalid or expired API key\"}\n");
  // The resource takes no POST at all.
  EXPECT_EQ(f.Call("zk_unknown", "POST", "/api/v1/mailboxes/mbx_1").status, 405);
}

TEST(MailboxAPITest, ListPaging) {
  Fixture f;
  const std::string key = f.Token();
  // Three mailboxes stay under the plan's quota, which the create test below shows to be five.
  for (int i = 0; i < 3; ++i) f.Create(key, R"({"lifetimeSeconds":3600})");
  // A limit outside 1 to 100, or one that is no number, falls back to 50 and is not clamped: 101
  // gives 50, not 100. An offset that is negative, malformed or too large for 64 bits becomes 0,
  // while one equal to the total is kept and gives an empty page.
  const struct {
    std::string query;
    int limit, offset, items;
  } cases[] = {
      {"", 50, 0, 3},
      {"?limit=0", 50, 0, 3},
      {"?limit=101", 50, 0, 3},
      {"?limit=x&offset=y", 50, 0, 3},
      {"?limit=2&offset=1", 2, 1, 2},
      {"?limit=1&offset=2", 1, 2, 1},
      {"?offset=-3", 50, 0, 3},
      {"?offset=3", 50, 3, 0},
      {"?offset=99999999999999999999", 50, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = f.Call(key, "GET", "/api/v1/mailboxes" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const base::Json j = Body(r);
    ASSERT_TRUE(j["data"].is_array());
    EXPECT_EQ(j["data"].size(), static_cast<std::size_t>(c.items));
    // The total counts the whole list whatever the page holds.
    EXPECT_EQ(j["pagination"],
              (base::Json{{"limit", c.limit}, {"offset", c.offset}, {"total", 3}}));
  }

  // However many inboxes there are, a list holds at most the service's 100.
  f.Grant("mail.active_mailboxes", std::nullopt, 500);
  // The mailboxes made below belong to sa_x, not to this key's account, so the key can list them
  // only because they are shared with the workspace, and the plan must allow that.
  f.Grant("mail.workspace_visibility", true, std::nullopt);
  // A principal made by hand from the workspace and a bare key with an account id. No token is
  // issued, and the calls below go to the service without passing through HTTP.
  auto p = Server::APIMailPrincipal(f.ws, {.service_account_id = "sa_x"});
  ASSERT_TRUE(p.has_value());
  for (int i = 0; i < 100; ++i) {
    auto shared = f.mail->CreateMailboxOn({}, "", "", std::chrono::hours(1), *p, "workspace");
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
  }
  // There are now 103 mailboxes, 3 of the key's own and 100 shared, but the total stops at 100.
  // From offset 60 that leaves 40 entries, although the limit would allow 100.
  const base::Json j = Body(f.Call(key, "GET", "/api/v1/mailboxes?limit=100&offset=60"));
  EXPECT_EQ(j["pagination"]["total"], 100);
  EXPECT_EQ(j["data"].size(), 40u);
}

TEST(MailboxAPITest, CreateIsIdempotentAndValidated) {
  Fixture f;
  // The body below asks for workspace visibility, which this override lets the plan grant.
  f.Grant("mail.workspace_visibility", true, std::nullopt);
  const std::string key = f.Token();
  const std::string body = R"({"localPart":"","lifetimeSeconds":600,"visibility":"workspace"})";
  Reply first = f.Call(key, "POST", "/api/v1/mailboxes", body, "create-once-1");
  ASSERT_EQ(first.status, 201) << first.body;
  const base::Json made = Body(first);
  EXPECT_TRUE(made["address"].get<std::string>().ends_with("@mail.example.test"));
  EXPECT_EQ(made["visibility"], "workspace");
  // Same key, path and body: the recorded answer comes back byte for byte with the replay header,
  // and the total of 1 below shows that no second mailbox was made.
  Reply again = f.Call(key, "POST", "/api/v1/mailboxes", body, "create-once-1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Body(f.Call(key, "GET", "/api/v1/mailboxes"))["pagination"]["total"], 1);

  // The first row reuses the key of the successful create with another body, hence the conflict.
  // The two huge lifetimes lie on either side of the most whole seconds a signed 64-bit count of
  // nanoseconds can hold, about 9223372036.85.
  const struct {
    std::string body, idem;
    int status;
    std::string code, message;  // message empty: not compared
  } refused[] = {
      {R"({"lifetimeSeconds":600,"visibility":"private"})", "create-once-1", 409,
       "idempotency_conflict", ""},
      {R"({"lifetimeSeconds":600})", "", 400, "invalid_idempotency_key", ""},
      {R"({"lifetimeSeconds":0})", "create-zero-1", 400, "invalid_request",
       "temporary mail: invalid mailbox lifetime"},
      {R"({"localPart":""})", "create-none-1", 400, "invalid_request",
       "temporary mail: invalid mailbox lifetime"},
      {R"({"lifetimeSeconds":9223372037})", "create-huge-1", 400, "invalid_request",
       "temporary mail: invalid mailbox lifetime"},
      // Allowed here, then judged by the plan's maximum lifetime.
      {R"({"lifetimeSeconds":9223372036})", "create-plan-1", 400, "invalid_request",
       "temporary mail: invalid mailbox lifetime"},
      {R"({"lifetimeSeconds":600,"owner":"x"})", "create-extra-1", 400, "invalid_json", ""},
      {R"({"lifetimeSeconds":"600"})", "create-type-1", 400, "invalid_json", ""},
      {R"([1])", "create-array-1", 400, "invalid_json", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = f.Call(key, "POST", "/api/v1/mailboxes", c.body, c.idem);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  // None of the refusals left a mailbox behind.
  EXPECT_EQ(Body(f.Call(key, "GET", "/api/v1/mailboxes"))["pagination"]["total"], 1);

  // The service's quota error keeps its own text on a mutation.
  for (int i = 0; i < 4; ++i) f.Create(key, R"({"lifetimeSeconds":600})");
  Reply full = f.Call(key, "POST", "/api/v1/mailboxes", R"({"lifetimeSeconds":600})", "full-1234");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(Code(full), "conflict");
  EXPECT_EQ(Message(full), "temporary mail: active mailbox quota reached");
}

// Follows one mailbox from creation through received mail to deletion, then reads the audit log
// for what was written on the way.
TEST(MailboxAPITest, ReadMessagesAndDelete) {
  Fixture f;
  const std::string key = f.Token();
  const base::Json box = f.Create(key, R"({"lifetimeSeconds":3600})");
  const std::string id = box["id"].get<std::string>();
  const std::string address = box["address"].get<std::string>();
  for (int i = 0; i < 3; ++i) {
    // The code is the same in every message, but the subject and the link carry the index, so each
    // check below can tell which message it got.
    const std::string raw = "From: Sender <news@shop.example>\r\nSubject: Welcome " +
                            std::to_string(i) +
                            "\r\n\r\nYour verification code is 482913.\r\n"
                            "Confirm at https://shop.example/confirm?t=" +
                            std::to_string(i) + "\r\n";
    // Mail goes straight into the service, with no mail transport between.
    ASSERT_TRUE(f.mail->Receive({}, "news@shop.example", address, raw).has_value());
  }

  Reply r = f.Call(key, "GET", "/api/v1/mailboxes/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = Body(r);
  EXPECT_EQ(j["mailbox"]["id"], id);
  ASSERT_EQ(j["messages"].size(), 3u);
  EXPECT_EQ(j["messages"][0]["subject"], "Welcome 2");  // newest first
  EXPECT_EQ(j["messages"][0]["code"], "482913");
  EXPECT_EQ(j["messages"][0]["links"], (base::Json{"https://shop.example/confirm?t=2"}));

  // Newest first, the order is 2, 1, 0, so skipping two leaves only the oldest message even though
  // the limit is 2.
  j = Body(f.Call(key, "GET", "/api/v1/mailboxes/" + id + "/messages?limit=2&offset=2"));
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["subject"], "Welcome 0");
  EXPECT_EQ(j["pagination"], (base::Json{{"limit", 2}, {"offset", 2}, {"total", 3}}));

  // Reads answer service errors with the user text.
  r = f.Call(key, "GET", "/api/v1/mailboxes/mbx_nosuchbox");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Code(r), "not_found");
  // Compare the failed delete below: a mutation answers the same kind of miss with the service's
  // raw text, "temporary mail: not found".
  EXPECT_EQ(Message(r), "Mailbox not found.");

  r = f.Call(key, "DELETE", "/api/v1/mailboxes/" + id + "/messages", "", "delete-msgs-1");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(Code(r), "method_not_allowed");
  EXPECT_EQ(Message(r), "messages cannot be deleted individually");
  r = f.Call(key, "DELETE", "/api/v1/mailboxes/" + id, "", "delete-box-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":true,\"id\":\"" + id + "\"}\n");
  // The mailbox is already gone, but the same key replays the recorded success. The new key in the
  // next call makes the deletion run again, and it finds nothing.
  EXPECT_EQ(f.Call(key, "DELETE", "/api/v1/mailboxes/" + id, "", "delete-box-1").body, r.body);
  r = f.Call(key, "DELETE", "/api/v1/mailboxes/" + id, "", "delete-box-2");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Message(r), "temporary mail: not found");
  EXPECT_EQ(f.Call(key, "GET", "/api/v1/mailboxes/" + id).status, 404);

  // Creation and deletion are audited under the service account.
  int audited = 0;
  for (const auto& e : f.c.store->AuditForAccount(f.ws.id, 50, 0)) {
    if (e.action == "mailbox.create" || e.action == "mailbox.delete") {
      ++audited;
      EXPECT_EQ(e.actor, "service-account:" + f.last_service_account);
      EXPECT_FALSE(e.ip.empty());
    }
  }
  // One creation and one deletion. Neither the replayed delete nor the one that failed with 404
  // added an entry.
  EXPECT_EQ(audited, 2);
}

}  // namespace
}  // namespace zolmer::control
