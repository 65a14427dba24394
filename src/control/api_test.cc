/*
 * Drives the automation API over HTTP against a test console and then looks into the store to see
 * what really changed. A Fixture holds the console and one workspace, its Key method issues a raw
 * key, and With wraps a key in a Client that adds the bearer and idempotency headers to each call.
 * A repeated idempotency key on the same path and body replays the recorded answer, so a step that
 * must run afresh needs a new one. Paging, time parsing and error mapping are also called
 * directly.
 */
#include "control/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "account/errors.h"
#include "account/rules.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/testing.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;

// An API client: a browser without cookies that sends a bearer key.
struct Client {
  Browser b;
  // Empty means that no Authorization header is sent.
  std::string key;
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& idem = "", std::vector<std::string> extra = {}) {
    // Extra headers go first. A test that sends its own Authorization header must use a client
    // with an empty key, or the request would carry two.
    std::vector<std::string> h = extra;
    if (!key.empty()) h.push_back("Authorization: Bearer " + key);
    if (!idem.empty()) h.push_back("Idempotency-Key: " + idem);
    return b.Send(method, target, h, body);
  }
};

// A body that is not JSON counts as a failure but does not stop the test, and a null value is
// returned.
base::Json Body(const Reply& r) {
  auto v = base::JsonParse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : base::Json();
}

// For coded errors only. A refusal by the key check has a plain string under "error", which tests
// read with Body(r)["error"].
std::string Code(const Reply& r) { return Body(r)["error"]["code"].get<std::string>(); }

// Every scope, as a token's list.
std::vector<std::string> All() { return {account::kAllScopes.begin(), account::kAllScopes.end()}; }

// The workspace is made from the console, so the console must be declared first.
struct Fixture {
  Console c;
  account::Account ws = c.AddWorkspace("pat@example.test", "pat", kPassword);
  std::string Key(std::string_view scope = "agent") {
    // The zero time means that the key does not expire.
    auto k = c.store->IssueKey(ws.id, "test", scope, base::Time());
    EXPECT_TRUE(k.has_value());
    return k->raw;
  }
  // Each client gets a new browser, so no cookies or other state pass between clients.
  Client With(std::string key) { return Client{c.NewBrowser(), std::move(key)}; }
};

// Breaks several rules at once in one request to learn which is reported first: the key, its
// scope, its network, then the suspension of the workspace.
TEST(APIAuthTest, RefusalsArePlainDocumentsInOrder) {
  Fixture f;
  auto readonly = f.Key("readonly");
  Client none = f.With("");
  Reply r = none.Call("GET", "/api/v1/keys");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"error\":\"missing API key — pass Authorization: Bearer \\u003ckey\\u003e\"}\n");
  // Another authentication scheme counts as no key at all, not as a wrong one.
  r = none.Call("GET", "/api/v1/keys", "", "", {"Authorization: Basic abc"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r)["error"], "missing API key — pass Authorization: Bearer <key>");
  r = f.With("zk_nosuchkey").Call("GET", "/api/v1/keys");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r)["error"], "invalid or expired API key");

  // Scope before network before suspension: a readonly key confined to another network in a
  // suspended workspace hears about its scope first.
  Client ro = f.With(readonly);
  // The body and the idempotency key are both acceptable, so nothing but the scope can cause the
  // refusal.
  r = ro.Call("POST", "/api/v1/keys", "{}", "idem-key-1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "API key lacks keys:write scope");
  auto svc = account::As<account::AutomationStore>(f.c.store);
  ASSERT_TRUE(svc);
  auto sa = svc->CreateServiceAccount(f.ws.id, "ci");
  ASSERT_TRUE(sa.has_value());
  auto tok = svc->IssueServiceToken(f.ws.id, sa->id, "t", {"api:read"}, {"10.9.0.0/16"}, {});
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  Client confined = f.With(tok->raw);
  // Both the scope and the network are wrong here, and the scope is named.
  r = confined.Call("POST", "/api/v1/keys", "{}", "idem-key-1");
  EXPECT_EQ(Body(r)["error"], "API key lacks keys:write scope");
  // Reading needs no more than the token holds, so the network is now the first thing wrong.
  r = confined.Call("GET", "/api/v1/keys");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "API key is not allowed from this network");
  // With the workspace suspended the confined token still hears about its network. Only the
  // readonly key, which has no network limit, gets as far as the suspension.
  ASSERT_TRUE(f.c.store->SetSuspended(f.ws.id, true).has_value());
  r = confined.Call("GET", "/api/v1/keys");
  EXPECT_EQ(Body(r)["error"], "API key is not allowed from this network");
  r = ro.Call("GET", "/api/v1/keys");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "workspace is suspended");
}

// Fixes the accepted key lengths, then what counts as the same request: the key without
// surrounding blanks, the path, and the exact bytes of the body.
TEST(APIMutationTest, IdempotencyKeyLengthsAndReplay) {
  Fixture f;
  Client a = f.With(f.Key());
  const std::string body = R"({"label":"ci","scope":"readonly"})";
  struct Case {
    std::size_t len;
    int status;
  };
  // The limits are inclusive: 8 and 128 pass, 7 and 129 do not. Each length makes a different key,
  // so neither 201 is a replay of the other.
  for (auto k : {Case{7, 400}, Case{8, 201}, Case{128, 201}, Case{129, 400}}) {
    Reply r = a.Call("POST", "/api/v1/keys", body, std::string(k.len, 'k'));
    EXPECT_EQ(r.status, k.status) << k.len;
    if (k.status == 400) {
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"invalid_idempotency_key\",\"message\":\"Idempotency-Key "
                "must be 8-128 characters\",\"requestId\":\"\"}}\n");
    }
  }
  EXPECT_EQ(a.Call("POST", "/api/v1/keys", body).status, 400);  // none at all

  // Counted after the loop above has made its two keys, so the comparison below sees only what the
  // replay calls add.
  const std::size_t before = f.c.store->KeysForAccount(f.ws.id).size();
  Reply first = a.Call("POST", "/api/v1/keys", body, "replay-key-1");
  ASSERT_EQ(first.status, 201);
  EXPECT_TRUE(first.Header("Idempotent-Replayed").empty());
  // White space around the header is not part of the key.
  Reply again = a.Call("POST", "/api/v1/keys", body, "  replay-key-1  ");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(f.c.store->KeysForAccount(f.ws.id).size(), before + 1);

  // The one difference is a blank after the comma. The JSON means the same, but the request is
  // compared as text, so this is a conflict and not a replay.
  Reply spaced =
      a.Call("POST", "/api/v1/keys", R"({"label":"ci", "scope":"readonly"})", "replay-key-1");
  EXPECT_EQ(spaced.status, 409);
  EXPECT_EQ(Code(spaced), "idempotency_conflict");
  // The same key on another path is independent.
  Reply other =
      a.Call("POST", "/api/v1/domains", R"({"host":"bad host","route":"x"})", "replay-key-1");
  // The refusal is about the host, not about the reused key, which shows that the domains path did
  // not see the key as taken.
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Code(other), "invalid_request");
  // A 4xx is recorded and replayed, as JSON.
  Reply replayed =
      a.Call("POST", "/api/v1/domains", R"({"host":"bad host","route":"x"})", "replay-key-1");
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body, other.body);
  EXPECT_EQ(replayed.Header("Content-Type"), "application/json");
  EXPECT_EQ(replayed.Header("Idempotent-Replayed"), "true");
}

TEST(APIMutationTest, InProgressAndRetryAfterServerError) {
  Fixture f;
  Client a = f.With(f.Key());
  // Opens the store's idempotency records directly, so the test can plant a request that never
  // finishes.
  auto records = account::As<account::IdempotencyStore>(f.c.store);
  const std::string body = R"({"label":"x"})";
  // Both the scope and the hash must be built just as the server builds them: workspace, method
  // and path joined by colons, and a hash over method, path and body on separate lines. Otherwise
  // the server would not recognise the planted record as the same request.
  const std::string scope = f.ws.id + ":POST:/api/v1/keys";
  const std::string hash = account::RequestHash("POST\n/api/v1/keys\n" + body);
  // A twin of a request that is still running.
  ASSERT_TRUE(records->BeginIdempotency(scope, "running-key", hash).has_value());
  // The record was begun but never completed, so there is no answer to replay, and the caller is
  // told to try again after a second.
  Reply r = a.Call("POST", "/api/v1/keys", body, "running-key");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "request_in_progress");
  EXPECT_EQ(r.Header("Retry-After"), "1");

  // A 5xx releases the key: a disabled service account's token issue fails inside the store.
  auto svc = account::As<account::AutomationStore>(f.c.store);
  auto sa = svc->CreateServiceAccount(f.ws.id, "ci");
  ASSERT_TRUE(sa.has_value());
  ASSERT_TRUE(svc->DisableServiceAccount(f.ws.id, sa->id).has_value());
  const std::string path = "/api/v1/service-accounts/" + sa->id + "/tokens";
  // The same key twice. Were the first failure recorded, the second call would carry the replay
  // header.
  for (int i = 0; i < 2; ++i) {
    Reply failed = a.Call("POST", path, R"({"scopes":["api:read"]})", "server-error-1");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(Code(failed), "internal_error");
    // The caller gets a general sentence; the store's reason is not shown.
    EXPECT_EQ(Body(failed)["error"]["message"], "the server could not complete the request");
    EXPECT_TRUE(failed.Header("Idempotent-Replayed").empty());  // run again, not replayed
  }
  // The mapping called directly: an error with no status of its own becomes a 500, which is why
  // the loop above gets one.
  auto [status, code] = APIMutationError(account::kServiceAccountDisabled);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(code, "internal_error");
  // The error is still recognised under a prefix, so a layer may add context without changing the
  // status.
  EXPECT_EQ(APIMutationError(base::Error::Prefix("store", account::kNotFound)).first, 404);
  EXPECT_EQ(APIMutationError(kBeyondCaller).second, "forbidden");
}

// Covers the body reader as a whole: its size limit, the single object it demands, unknown fields,
// value types and depth of nesting.
TEST(APIBodyTest, SizesDepthAndStrictKeys) {
  Fixture f;
  Client a = f.With(f.Key());
  // A label padded with blanks to an exact body size.
  auto sized = [](std::size_t n) {
    // The opening is 10 characters and the end 2, so a body of 65536 bytes gets 65524 blanks in
    // between.
    std::string head = R"({"label":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), ' ') + tail;
  };
  // Exactly at the limit, and accepted; one byte more is refused below.
  Reply r = a.Call("POST", "/api/v1/keys", sized(65536), "size-key-1");
  EXPECT_EQ(r.status, 201) << r.body;
  r = a.Call("POST", "/api/v1/keys", sized(65537), "size-key-2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "invalid_json");
  EXPECT_EQ(Body(r)["error"]["message"], "request body exceeds 65536 bytes");

  // A body and, where the wording is fixed, the message expected for it.
  struct Case {
    std::string body;
    std::string message;  // "" when only the code is checked
  };
  const Case cases[] = {
      {"", ""},
      {R"({"label":"a"} {"label":"b"})", "request must contain one JSON object"},
      {R"({"label":"a"} x)", "request must contain one JSON object"},
      {R"({"scopes":["api:read"]})", "json: unknown field \"scopes\""},
      {R"({"label":7})", ""},
      {"[1]", ""},
      {R"({"label":)" + std::string(64, '[') + std::string(64, ']') + "}", ""},
  };
  // Every bad body goes out under the same key. If one of them had been recorded, the next would
  // be a conflict instead of invalid_json.
  for (const auto& k : cases) {
    Reply bad = a.Call("POST", "/api/v1/keys", k.body, "strict-key-1");
    EXPECT_EQ(bad.status, 400) << k.body;
    EXPECT_EQ(Code(bad), "invalid_json") << k.body;
    if (!k.message.empty()) {
      EXPECT_EQ(Body(bad)["error"]["message"], k.message);
    }
  }
  // None of them took the key: a good body under it now runs.
  EXPECT_EQ(a.Call("POST", "/api/v1/keys", R"({"Label":"case"})", "strict-key-1").status, 201);
  // The field was sent as "Label" and still arrived, so field names match whatever their case.
  EXPECT_EQ(f.c.store->KeysForAccount(f.ws.id).back().label, "case");
  // 63 levels inside the object are within the limit; the label's type is then the fault.
  Reply deep =
      a.Call("POST", "/api/v1/keys",
             R"({"label":)" + std::string(63, '[') + std::string(63, ']') + "}", "strict-key-2");
  // The object itself is one level, so 63 brackets make 64, which is accepted, while the 64 in the
  // table make 65. Here the reader gets as far as finding a list where a string belongs.
  EXPECT_NE(Body(deep)["error"]["message"].get<std::string>().find("cannot unmarshal"),
            std::string::npos);
}

// Calls the helpers directly, with a request that has only a query, so no console is needed.
TEST(APIPaginationTest, LimitsOffsetsAndExpiry) {
  http::Request r;
  struct Case {
    std::string query;
    std::int64_t limit, offset;
  };
  // A bad limit becomes 50 and a bad offset 0. The largest signed 64-bit offset is still valid and
  // is kept; the longer number above it does not fit and falls back.
  const Case cases[] = {
      {"", 50, 0},
      {"limit=0", 50, 0},
      {"limit=101", 50, 0},
      {"limit=word", 50, 0},
      {"limit=100&offset=3", 100, 3},
      {"offset=-5", 50, 0},
      {"offset=99999999999999999999999", 50, 0},
      {"offset=9223372036854775807&limit=100", 100, 9223372036854775807},
  };
  for (const auto& k : cases) {
    r.raw_query = k.query;
    EXPECT_EQ(ParseLimitOffset(r), std::make_pair(k.limit, k.offset)) << k.query;
  }
  std::vector<int> list{1, 2, 3, 4, 5};
  // Offset 3 skips 1, 2 and 3, and the limit of 2 takes what is left.
  EXPECT_EQ(Paginate(list, 2, 3), (std::vector<int>{4, 5}));
  EXPECT_TRUE(Paginate(list, 50, 5).empty());
  // Adding the limit to this offset would overflow, so the end of the page must not be worked out
  // before the offset is compared with the size.
  EXPECT_TRUE(Paginate(list, 100, 9223372036854775807).empty());

  // A fixed clock, so the dates below stay past or future whenever the test runs.
  const base::Time now = base::Time::Date(2026, 1, 1);
  // Blank text is no error but means that no time was given.
  EXPECT_TRUE(ParseOptionalTime("  ", now)->IsZero());
  // One o'clock at +01:00 is midnight UTC, and the half second is kept.
  EXPECT_EQ(*ParseOptionalTime("2026-02-01T01:00:00.5+01:00", now),
            base::Time::Date(2026, 2, 1) + std::chrono::milliseconds(500));
  // One second before the clock, a time without a zone, and a word: all three give the same error,
  // so the caller cannot tell a past time from an unreadable one.
  for (const char* bad : {"2025-12-31T23:59:59Z", "2026-02-01T00:00:00", "tomorrow"}) {
    auto t = ParseOptionalTime(bad, now);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_TRUE(t.error().Is(account::kInvalidTokenPolicy));
  }
}

// Follows a key through its life: listed, created, shown with its expiry, refused deletion by
// itself, then revoked and audited.
TEST(APIKeysTest, ListCreateDeleteAndEscalation) {
  Fixture f;
  std::string agent = f.Key();
  Client a = f.With(agent);
  Reply list = a.Call("GET", "/api/v1/keys");
  ASSERT_EQ(list.status, 200);
  auto keys = Body(list)["keys"];
  // Only the agent key this client uses exists so far.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["scope"], "agent");
  EXPECT_FALSE(keys[0].contains("secret"));
  EXPECT_FALSE(keys[0].contains("expires"));
  EXPECT_EQ(keys[0]["expired"], false);
  EXPECT_TRUE(keys[0].contains("lastUsed"));  // stamped by this very request
  Reply head = a.Call("HEAD", "/api/v1/keys");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(a.Call("PATCH", "/api/v1/keys").status, 405);

  Reply made = a.Call("POST", "/api/v1/keys",
                      R"({"label":"  ci  ","scope":"readonly","expiresAt":"2999-01-01T00:00:00Z"})",
                      "create-key-1");
  ASSERT_EQ(made.status, 201) << made.body;
  auto m = Body(made);
  const std::string id = m["id"];
  // The listed prefix is the start of the secret, so an owner can match a key in hand with its
  // entry.
  EXPECT_TRUE(m["secret"].get<std::string>().starts_with(m["prefix"].get<std::string>()));
  EXPECT_TRUE(m.contains("createdAt"));
  auto stored = f.c.store->KeysForAccount(f.ws.id).back();
  // The blanks around the label were trimmed before it was stored.
  EXPECT_EQ(stored.label, "ci");
  EXPECT_EQ(stored.scope, "readonly");
  // The list runs from oldest to newest, so the new key stands at index 1, after the agent key.
  EXPECT_EQ(Body(a.Call("GET", "/api/v1/keys"))["keys"][1]["expires"], "2999-01-01T00:00:00Z");
  // Each entry's fields go out in the order of their names, optional ones in their places.
  const std::string listed = a.Call("GET", "/api/v1/keys").body;
  // The two entries differ in their optional fields. The agent key has been used but has no
  // expiry; the new key has an expiry but was never used, so its label is followed directly by the
  // prefix.
  EXPECT_TRUE(std::regex_search(
      listed, std::regex(R"(\{"created":"[^"]+","expired":false,"id":"[^"]+","label":"[^"]*",)"
                         R"("lastUsed":"[^"]+","prefix":"[^"]+","scope":"agent"\})")))
      << listed;
  EXPECT_NE(listed.find(R"(","expired":false,"expires":"2999-01-01T00:00:00Z","id":")" + id +
                        R"(","label":"ci","prefix":")"),
            std::string::npos)
      << listed;
  // An expiry already past is refused, with the message the service token policy uses.
  Reply past =
      a.Call("POST", "/api/v1/keys", R"({"expiresAt":"2000-01-01T00:00:00Z"})", "create-key-2");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(Body(past)["error"]["message"], "account: invalid service token policy");

  // Deleting itself is refused; another key goes once, then is gone.
  auto own = f.c.store->KeysForAccount(f.ws.id).front().id;
  Reply self = a.Call("DELETE", "/api/v1/keys/" + own, "", "delete-key-1");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(Code(self), "invalid_request");
  Reply gone = a.Call("DELETE", "/api/v1/keys/" + id, "", "delete-key-2");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(Body(gone), base::Json({{"deleted", true}, {"id", id}}));
  // A new idempotency key, since the old one would replay the 200 of the deletion.
  EXPECT_EQ(a.Call("DELETE", "/api/v1/keys/" + id, "", "delete-key-3").status, 404);

  // Newest first. The refused calls made between and after the two successes left no entries, so
  // revocation and creation stand side by side.
  auto audit = f.c.store->AuditForAccount(f.ws.id, 10, 0);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "api.key.revoked");
  // A plain workspace key belongs to no service account, so nothing follows the colon.
  EXPECT_EQ(audit[0].actor, "service-account:");
  EXPECT_EQ(audit[1].action, "api.key.created");
}

// A key that may only manage keys cannot mint one holding more than itself.
TEST(APIKeysTest, NewKeysStayWithinTheCaller) {
  Fixture f;
  auto svc = account::As<account::AutomationStore>(f.c.store);
  auto sa = svc->CreateServiceAccount(f.ws.id, "ci");
  ASSERT_TRUE(sa.has_value());
  // All callers share one service account and differ only in scopes and networks.
  auto token = [&](std::vector<std::string> scopes, std::vector<std::string> nets = {}) {
    auto t = svc->IssueServiceToken(f.ws.id, sa->id, "t", scopes, nets, {});
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return f.With(t->raw);
  };
  Client keys_only = token({"keys:write"});
  Client keys_read = token({"keys:write", "api:read"});
  Client publisher = token({"keys:write", "api:read", "tunnels:publish"});
  Client confined = token(All(), {"192.0.2.0/24"});
  struct Case {
    Client* who;
    std::string scope;
    int status;
  };
  // The empty scope is judged as "publish", so the caller with only keys:write and api:read is
  // refused it. With tunnels:publish added, "publish" is allowed but "agent" is still too much.
  Case cases[] = {
      {&keys_only, "agent", 403}, {&keys_only, "publish", 403},  {&keys_read, "agent", 403},
      {&keys_read, "", 403},      {&keys_read, "readonly", 201}, {&publisher, "publish", 201},
      {&publisher, "agent", 403}, {&confined, "readonly", 403},
  };
  const std::size_t before = f.c.store->KeysForAccount(f.ws.id).size();
  int made = 0, n = 0;
  for (auto& k : cases) {
    // The number keeps the idempotency keys apart; a shared one would answer the second case with
    // a conflict.
    Reply r = k.who->Call("POST", "/api/v1/keys", R"({"scope":")" + k.scope + "\"}",
                          "escalate-" + std::to_string(n++));
    EXPECT_EQ(r.status, k.status) << k.scope << " " << r.body;
    if (k.status == 403) {
      EXPECT_EQ(Code(r), "forbidden");
    }
    if (r.status == 201) ++made;
  }
  // The store grew only by the two keys that were answered with 201.
  EXPECT_EQ(f.c.store->KeysForAccount(f.ws.id).size(), before + made);
  // The refusal is replayed like any other 4xx.
  Reply again = keys_only.Call("POST", "/api/v1/keys", R"({"scope":"agent"})", "escalate-0");
  // Sends the first case once more, with the same caller, key and body.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
}

// Goes from the plan that forbids custom domains to one that allows them, then through creation, a
// duplicate, the list and deletion.
TEST(APIDomainsTest, ListAddDelete) {
  Fixture f;
  Client a = f.With(f.Key());
  Reply empty = a.Call("GET", "/api/v1/domains");
  ASSERT_EQ(empty.status, 200);
  // The exact body shows that an empty list is written as [], with the default limit and offset
  // filled in.
  EXPECT_EQ(empty.body, "{\"data\":[],\"pagination\":{\"limit\":50,\"offset\":0,\"total\":0}}\n");
  // The free plan has no custom domains.
  Reply plan = a.Call("POST", "/api/v1/domains", R"({"host":"app.example.com","route":"pat"})",
                      "domain-key-1");
  EXPECT_EQ(plan.status, 402) << plan.body;
  EXPECT_EQ(Code(plan), "plan_required");
  // The move to another plan, and not a change in the request, is what lets the next creation
  // through.
  ASSERT_TRUE(f.c.store->SetPlan(f.ws.id, account::ProPlan().name).has_value());
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "pat").has_value());
  Reply made = a.Call("POST", "/api/v1/domains", R"({"host":"App.Example.com","route":"pat"})",
                      "domain-key-2");
  ASSERT_EQ(made.status, 201) << made.body;
  auto d = Body(made);
  // The host was sent with capitals and is stored in lower case, so the second creation below
  // counts as a duplicate.
  EXPECT_EQ(d["Host"], "app.example.com");
  EXPECT_EQ(d["Status"], "pending");
  EXPECT_EQ(d["VerifiedAt"], "0001-01-01T00:00:00Z");
  // The fields keep the order they were added in: sorted by name, AccountID would come first.
  EXPECT_TRUE(made.body.starts_with("{\"ID\":"));
  Reply dup = a.Call("POST", "/api/v1/domains", R"({"host":"app.example.com","route":"pat"})",
                     "domain-key-3");
  EXPECT_EQ(dup.status, 409);
  Reply list = a.Call("GET", "/api/v1/domains?limit=1&offset=0");
  EXPECT_EQ(Body(list)["pagination"]["total"], 1);
  EXPECT_EQ(Body(list)["data"][0]["ID"], d["ID"]);
  const std::string id = d["ID"];
  // Two deletions under two keys: the first removes the domain and the second, run afresh, finds
  // nothing.
  EXPECT_EQ(a.Call("DELETE", "/api/v1/domains/" + id, "", "domain-key-4").status, 200);
  EXPECT_EQ(a.Call("DELETE", "/api/v1/domains/" + id, "", "domain-key-5").status, 404);
  auto audit = f.c.store->AuditForAccount(f.ws.id, 10, 0);
  ASSERT_GE(audit.size(), 2u);
  // Neither the duplicate nor the failed second deletion was audited, so the two successes are the
  // newest entries.
  EXPECT_EQ(audit[0].action, "domain.deleted");
  EXPECT_EQ(audit[1].action, "domain.created");
  EXPECT_EQ(audit[1].detail, "app.example.com");
}

TEST(APIPoliciesTest, PutListDeleteAndForeignNames) {
  Fixture f;
  Client a = f.With(f.Key());
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "pat-app").has_value());
  // A second workspace with a name and a policy of its own. The limit of 30 is there so that the
  // test can see whether a foreign PUT changed it.
  auto other = f.c.AddWorkspace("sam@example.test", "sam", kPassword);
  ASSERT_TRUE(f.c.store->ClaimName(other.id, "sam-app").has_value());
  ASSERT_TRUE(f.c.store->SetRoutePolicy(other.id, "sam-app", "", "", {}, {}, 30).has_value());

  // No idempotency key is sent, yet the answer is about the route, so that check comes first.
  Reply norute = a.Call("PUT", "/api/v1/policies/", "{}");
  EXPECT_EQ(norute.status, 400);
  EXPECT_EQ(Code(norute), "invalid_route");

  Reply put = a.Call("PUT", "/api/v1/policies/pat-app",
                     R"({"basicUser":"u","basicPassword":"secret-pass","rateLimitRPM":60})",
                     "policy-key-1");
  ASSERT_EQ(put.status, 200) << put.body;
  auto p = Body(put);
  EXPECT_EQ(p["basicAuth"], true);
  EXPECT_EQ(p["rateLimitRPM"], 60);
  EXPECT_EQ(p["oidcEnabled"], false);

  // A password bcrypt would cut short is the caller's mistake, and the policy stays as it was.
  const struct {
    std::string password;  // as JSON text
    const char* key;
  } unstorable[] = {{"a\\u0000b", "policy-nul"}, {std::string(73, 'a'), "policy-long"}};
  for (const auto& c : unstorable) {
    Reply bad = a.Call("PUT", "/api/v1/policies/pat-app",
                       R"({"basicUser":"u","basicPassword":")" + c.password + R"("})", c.key);
    EXPECT_EQ(bad.status, 400) << c.key << " " << bad.body;
    EXPECT_EQ(Code(bad), "invalid_request") << c.key;
  }
  // The refused bodies name no rate limit, so a partly applied policy would show up here as
  // something other than 60.
  EXPECT_EQ(f.c.store->RoutePolicyByName("pat-app")->rate_limit_rpm, 60);

  Reply list = a.Call("GET", "/api/v1/policies");
  ASSERT_EQ(list.status, 200);
  auto entry = Body(list)["data"][0];
  EXPECT_EQ(entry["Name"], "pat-app");
  // Blank although a password was set above; the field is kept in the record but never filled.
  EXPECT_EQ(entry["BasicHash"], "");
  EXPECT_EQ(entry["WebhookSecret"], "");
  // bcrypt hashes begin with "$2", so searching the whole body catches one in any field.
  EXPECT_EQ(list.body.find("$2"), std::string::npos);  // no bcrypt hash anywhere

  // Names of another workspace, or of nobody, take no policy from here.
  for (const char* name : {"sam-app", "nobody-yet"}) {
    Reply foreign = a.Call("PUT", std::string("/api/v1/policies/") + name, R"({"rateLimitRPM":1})",
                           std::string("policy-foreign-") + name);
    // A name held by someone else and a name held by nobody get the same answer, so the caller
    // learns nothing about who has it.
    EXPECT_EQ(foreign.status, 404) << name;
    EXPECT_EQ(Code(foreign), "not_found");
  }
  // The other workspace's policy is untouched, and no policy was stored for the unclaimed name to
  // be picked up by whoever claims it later.
  EXPECT_EQ(f.c.store->RoutePolicyByName("sam-app")->rate_limit_rpm, 30);
  EXPECT_FALSE(f.c.store->RoutePolicyByName("nobody-yet").has_value());

  Reply del = a.Call("DELETE", "/api/v1/policies/pat-app", "", "policy-key-2");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Body(del), base::Json({{"deleted", true}, {"route", "pat-app"}}));
  EXPECT_FALSE(f.c.store->RoutePolicyByName("pat-app").has_value());
}

TEST(APIWorkspaceTest, AccountTunnelsUsage) {
  Fixture f;
  // A readonly key is enough for everything read here.
  Client a = f.With(f.Key("readonly"));
  Reply acc = a.Call("GET", "/api/v1/account");
  ASSERT_EQ(acc.status, 200);
  // The expected figures are taken from the plan itself, so changing a plan's limits does not
  // break the test.
  auto plan = account::PlanByName(f.ws.plan_name);
  EXPECT_EQ(Body(acc), base::Json({{"slug", "pat"},
                                   {"plan", plan.name},
                                   {"namespace", "*-pat." + f.c.server->base()},
                                   {"maxTunnels", plan.max_tunnels},
                                   {"monthlyBytes", plan.monthly_bytes},
                                   {"customDomains", plan.custom_domains},
                                   {"suspended", false}}));
  EXPECT_TRUE(acc.body.starts_with("{\"customDomains\":"));  // sorted keys
  EXPECT_EQ(a.Call("GET", "/api/v1/tunnels").body, "{\"tunnels\":[]}\n");
  ASSERT_TRUE(f.c.store->ClaimName(f.ws.id, "pat-web").has_value());
  // No tunnel is connected in this test; claiming the name is enough for it to be listed.
  auto t = Body(a.Call("GET", "/api/v1/tunnels"))["tunnels"];
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["name"], "pat-web");
  EXPECT_FALSE(t[0].contains("tcp"));

  // Usage is kept by month, so the test must write to the same month that the endpoint reports.
  const std::string month = account::CurrentMonth();
  (void)f.c.store->AddUsage(f.ws.id, month, plan.monthly_bytes + 1000);
  auto u = Body(a.Call("GET", "/api/v1/usage"));
  EXPECT_EQ(u["month"], month);
  EXPECT_EQ(u["bytes"], plan.monthly_bytes + 1000);
  EXPECT_EQ(u["limit"], plan.monthly_bytes);
  // Usage is 1000 bytes over the limit, and what remains stops at 0 rather than going to -1000.
  EXPECT_EQ(u["remaining"], 0);
  Reply head = a.Call("HEAD", "/api/v1/usage");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(a.Call("POST", "/api/v1/usage", "{}").status, 405);
}

// Takes one service account through creation, token issue, rotation and disabling. The order
// counts: after it is disabled no more tokens can be issued.
TEST(APIServiceAccountsTest, CreateTokensRotateDisable) {
  Fixture f;
  Client a = f.With(f.Key());
  Reply made = a.Call("POST", "/api/v1/service-accounts", R"({"name":" deploy "})", "sa-key-001");
  ASSERT_EQ(made.status, 201) << made.body;
  auto sa = Body(made);
  // The name was sent with blanks around it.
  EXPECT_EQ(sa["Name"], "deploy");
  EXPECT_EQ(sa["Disabled"], false);
  const std::string id = sa["ID"];
  // A second account of the same name is refused by the store.
  Reply twice = a.Call("POST", "/api/v1/service-accounts", R"({"name":"Deploy"})", "sa-key-002");
  // "Deploy" clashes with the stored "deploy", so names are compared without regard to case.
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(a.Call("POST", "/api/v1/service-accounts", R"({"name":""})", "sa-key-003").status, 400);
  Reply list = a.Call("GET", "/api/v1/service-accounts");
  EXPECT_EQ(Body(list)["pagination"]["total"], 1);

  const std::string base = "/api/v1/service-accounts/" + id;
  Reply tok = a.Call(
      "POST", base + "/tokens",
      R"({"label":"ci","scopes":["tunnels:publish","api:read"],"allowedCIDRs":["10.1.2.3/8"]})",
      "sa-key-004");
  ASSERT_EQ(tok.status, 201) << tok.body;
  auto t = Body(tok);
  EXPECT_EQ(t["scopes"], base::Json({"api:read", "tunnels:publish"}));
  EXPECT_EQ(t["allowedCIDRs"], base::Json({"10.0.0.0/8"}));
  EXPECT_EQ(t["expiresAt"], "0001-01-01T00:00:00Z");
  // The secret from the answer must not turn up in the key list.
  EXPECT_FALSE(a.Call("GET", "/api/v1/keys").body.find(t["secret"].get<std::string>()) !=
               std::string::npos);
  for (const char* bad : {R"({"scopes":["root"]})", R"({"scopes":[]})",
                          R"({"scopes":["api:read"],"allowedCIDRs":["nope"]})"}) {
    // The body is made part of the idempotency key, so the three keys differ. With a shared one
    // the later bodies would be reported as conflicts.
    Reply r = a.Call("POST", base + "/tokens", bad, std::string("sa-bad-") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Code(r), "invalid_request") << bad;
  }
  // Issuing a token needs a body, so an empty one is bad JSON. The disable action further down
  // takes none.
  EXPECT_EQ(Code(a.Call("POST", base + "/tokens", "", "sa-key-005")), "invalid_json");

  // Rotation names the token to replace and gives back a new id with the same scopes.
  Reply rot = a.Call("POST", base + "/rotate", R"({"keyId":")" + t["id"].get<std::string>() + "\"}",
                     "sa-key-006");
  ASSERT_EQ(rot.status, 201) << rot.body;
  EXPECT_NE(Body(rot)["id"], t["id"]);
  EXPECT_EQ(Body(rot)["scopes"], t["scopes"]);
  EXPECT_EQ(a.Call("POST", base + "/rotate", R"({"keyId":"nope"})", "sa-key-007").status, 404);

  struct Path {
    std::string path;
    std::string message;
  };
  // A path of the wrong shape and an unknown action both give 404, but with different messages.
  // The three calls can share one key because they go to different paths.
  for (const auto& p : {Path{"/api/v1/service-accounts/" + id, "resource not found"},
                        Path{base + "/tokens/x", "resource not found"},
                        Path{base + "/explode", "account: not found"}}) {
    Reply r = a.Call("POST", p.path, "", "sa-path-key");
    EXPECT_EQ(r.status, 404) << p.path;
    EXPECT_EQ(Body(r)["error"]["message"], p.message) << p.path;
  }

  // A token of the account cannot disable its own account; the agent key can, without audit.
  auto svc = account::As<account::AutomationStore>(f.c.store);
  // The token holds every scope, so the refusal below is not about scope: it is 400 because the
  // account would be disabling itself.
  auto admin = svc->IssueServiceToken(f.ws.id, id, "admin", All(), {}, {});
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  Reply selfish = f.With(admin->raw).Call("POST", base + "/disable", "", "sa-key-008");
  EXPECT_EQ(selfish.status, 400);
  // Taken just before the call, to show that disabling adds no audit entry.
  const auto audits = f.c.store->AuditForAccount(f.ws.id, 50, 0).size();
  Reply off = a.Call("POST", base + "/disable", "", "sa-key-009");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(Body(off), base::Json({{"disabled", true}, {"id", id}}));
  EXPECT_EQ(f.c.store->AuditForAccount(f.ws.id, 50, 0).size(), audits);
  EXPECT_EQ(a.Call("POST", base + "/tokens", R"({"scopes":["api:read"]})", "sa-key-010").status,
            500);
}

// An automation key cannot issue or rotate tokens beyond its own scopes and networks.
TEST(APIServiceAccountsTest, TokensStayWithinTheCaller) {
  Fixture f;
  auto svc = account::As<account::AutomationStore>(f.c.store);
  // The callers' tokens belong to one account and act on another, so the rule against acting on
  // oneself does not come into play.
  auto sa = svc->CreateServiceAccount(f.ws.id, "ci").value();
  auto target = svc->CreateServiceAccount(f.ws.id, "target").value();
  auto token = [&](std::vector<std::string> scopes, std::vector<std::string> nets = {}) {
    auto t = svc->IssueServiceToken(f.ws.id, sa.id, "t", scopes, nets, {});
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return f.With(t->raw);
  };
  // Holds every scope. Rotating it would hand the caller a token stronger than its own.
  auto wide = svc->IssueServiceToken(f.ws.id, target.id, "wide", All(), {}, {}).value();
  // Can manage tokens and nothing else, so it cannot even give away api:read.
  Client automation = token({"automation:write"});
  Client confined = token({"automation:write", "api:read"}, {"192.0.2.0/24"});
  const std::string path = "/api/v1/service-accounts/" + target.id;
  struct Case {
    Client* who;
    std::string action, body;
    int status;
  };
  Case cases[] = {
      {&automation, "tokens", R"({"scopes":["api:read"]})", 403},
      {&automation, "tokens", R"({"scopes":["keys:write"]})", 403},
      {&automation, "tokens", R"({"scopes":["automation:write"]})", 201},
      {&automation, "rotate", R"({"keyId":")" + wide.key.id + "\"}", 403},
      {&confined, "tokens", R"({"scopes":["api:read"],"allowedCIDRs":["0.0.0.0/0"]})", 403},
      {&confined, "tokens", R"({"scopes":["api:read"],"allowedCIDRs":["192.0.2.128/25"]})", 201},
      {&confined, "tokens", R"({"scopes":["api:read"]})", 201},
  };
  int n = 0;
  std::vector<base::Json> made;
  for (auto& k : cases) {
    // "within-0" has exactly the 8 characters an idempotency key must have.
    Reply r = k.who->Call("POST", path + "/" + k.action, k.body, "within-" + std::to_string(n++));
    EXPECT_EQ(r.status, k.status) << k.body << " " << r.body;
    if (k.status == 403) {
      EXPECT_EQ(Code(r), "forbidden");
    }
    if (r.status == 201) made.push_back(Body(r));
  }
  // One token for the automation caller and two for the confined one, in the order of the table,
  // so the last entry is the one that named no network.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2]["allowedCIDRs"], base::Json({"192.0.2.0/24"}));  // inherited
  // The wide token still works: the refused rotation changed nothing.
  EXPECT_EQ(f.With(wide.raw).Call("GET", "/api/v1/keys").status, 200);
}

// Covers which addresses are accepted, that the secret is shown only on creation, how test events
// are matched to endpoints, and how action paths are read.
TEST(APIWebhooksTest, EndpointsTestEventsAndDeliveries) {
  Fixture f;
  Client a = f.With(f.Key());
  Reply none = a.Call("GET", "/api/v1/webhook-deliveries");
  ASSERT_EQ(none.status, 200);
  // The deliveries page has no total, unlike the other lists.
  EXPECT_EQ(none.body, "{\"data\":[],\"pagination\":{\"limit\":50,\"offset\":0}}\n");

  const std::string create = "/api/v1/webhook-endpoints";
  ::unsetenv("ZOLMER_ALLOW_INSECURE_WEBHOOKS");
  // Plain http, a user and password in the address, a fragment, and text that is no address. The
  // setting that permits http is cleared first, so the first one is refused too.
  for (const char* url : {"http://hooks.example.com/in", "https://u:p@hooks.example.com/",
                          "https://hooks.example.com/#frag", "not a url"}) {
    // Four different bodies share one key, and none is answered with a conflict, so the address is
    // checked before the key is taken.
    Reply r = a.Call("POST", create,
                     base::JsonEncode(base::OrderedJson{{"url", url}, {"events", {"api.*"}}}),
                     "hook-bad-url");
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(Code(r), "invalid_webhook_url") << url;
  }
  ::setenv("ZOLMER_ALLOW_INSECURE_WEBHOOKS", "TRUE", 1);
  // The same http address now passes. The console is already running, so the setting is read after
  // start, and "TRUE" in capitals counts as yes. It belongs to the whole process, hence it is
  // cleared again at once.
  Reply plain = a.Call("POST", create,
                       R"({"url":"http://hooks.example.com/in","events":["api.*"]})", "hook-http");
  ::unsetenv("ZOLMER_ALLOW_INSECURE_WEBHOOKS");
  EXPECT_EQ(plain.status, 201) << plain.body;

  const std::string body = R"({"url":"  https://hooks.example.com/a ","events":["webhook.*"]})";
  Reply made = a.Call("POST", create, body, "hook-create-1");
  ASSERT_EQ(made.status, 201) << made.body;
  auto e = Body(made);
  // The blanks around the address were trimmed.
  EXPECT_EQ(e["url"], "https://hooks.example.com/a");
  EXPECT_TRUE(e["secret"].get<std::string>().starts_with("whsec_"));
  Reply again = a.Call("POST", create, body, "hook-create-1");
  EXPECT_EQ(again.body, made.body);  // the secret too, and nothing new
  // An event pattern without a dot is refused.
  EXPECT_EQ(Code(a.Call("POST", create, R"({"url":"https://h.example.com","events":["nodot"]})",
                        "hook-create-2")),
            "invalid_request");
  // The caller cannot choose the secret: the request has no such field, so it is rejected as
  // unknown.
  EXPECT_EQ(Code(a.Call("POST", create, R"({"url":"https://h.example.com","secret":"x"})",
                        "hook-create-3")),
            "invalid_json");

  Reply list = a.Call("GET", create);
  ASSERT_EQ(list.status, 200);
  // The http endpoint and the https one; the replay and the refused requests added none.
  EXPECT_EQ(Body(list)["pagination"]["total"], 2);
  // The prefix of a secret must not appear anywhere in the list.
  EXPECT_EQ(list.body.find("whsec_"), std::string::npos);
  EXPECT_TRUE(list.body.starts_with("{\"data\":[{\"id\":"));

  const std::string id = e["id"], other = Body(plain)["id"];
  const std::string res = "/api/v1/webhook-endpoints/";
  Reply test = a.Call("POST", res + id + "/test", "", "hook-test-1");
  ASSERT_EQ(test.status, 202) << test.body;
  EXPECT_EQ(Body(test)["queued"], true);
  // The "api.*" endpoint does not match the test event: queued for the matching one only.
  Reply test2 = a.Call("POST", res + other + "/test", "", "hook-test-2");
  // Accepted with 202 as well, even though the endpoint named in the path will not receive the
  // event.
  EXPECT_EQ(test2.status, 202);
  auto deliveries = Body(a.Call("GET", "/api/v1/webhook-deliveries"))["data"];
  int tests = 0;
  // Both test calls led to a delivery for the "webhook.*" endpoint, including the one sent through
  // the other endpoint: the event is matched against patterns, not sent to the endpoint in the
  // path.
  for (const auto& d : deliveries) {
    EXPECT_FALSE(d.contains("payload"));
    // Nothing has been delivered yet, so the time is the zero one.
    EXPECT_EQ(d["deliveredAt"], "0001-01-01T00:00:00Z");
    if (d["eventType"] == "webhook.test") {
      ++tests;
      EXPECT_EQ(d["endpointId"], id);
    }
  }
  EXPECT_EQ(tests, 2);

  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // Three kinds of miss: no id in the path, an action that is missing or has trailing pieces, and
  // an id the store does not know. Only the last reaches the store, as its message shows.
  const Case cases[] = {
      {"POST", res, 404, "endpoint not found"},
      {"DELETE", res, 404, "endpoint not found"},
      {"POST", res + id, 404, "endpoint action not found"},
      {"POST", res + id + "/test/more", 404, "endpoint action not found"},
      {"POST", res + "nope/test", 404, "webhooks: not found"},
      {"DELETE", res + "nope", 404, "webhooks: not found"},
  };
  int n = 0;
  for (const auto& k : cases) {
    Reply r = a.Call(k.method, k.path, "", "hook-case-" + std::to_string(n++));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(Body(r)["error"]["message"], k.message) << k.method << " " << k.path;
  }
  // Further pieces after the id are ignored by a delete.
  Reply del = a.Call("DELETE", res + id + "/extra", "", "hook-delete-1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Body(del), base::Json({{"deleted", true}, {"id", id}}));
  // Only the http endpoint is left.
  EXPECT_EQ(Body(a.Call("GET", create))["pagination"]["total"], 1);
  EXPECT_EQ(a.Call("PUT", create, "{}").status, 405);
}

TEST(APIWebhooksTest, PagesOfManyEndpoints) {
  Fixture f;
  // Written straight to the store, which is quicker than 120 requests and needs no key that may
  // write.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(f.c.store
                    ->CreateWebhookEndpoint(f.ws.id, "https://h" + std::to_string(i) + ".example/",
                                            {"api.*"})
                    .has_value());
  }
  Client a = f.With(f.Key("readonly"));
  auto page = Body(a.Call("GET", "/api/v1/webhook-endpoints?limit=500"));
  // A limit of 500 is over the maximum and falls back to 50; it is not cut to 100.
  EXPECT_EQ(page["data"].size(), 50u);
  EXPECT_EQ(page["pagination"]["total"], 120);
  EXPECT_EQ(page["data"][0]["url"], "https://h0.example/");
  page = Body(a.Call("GET", "/api/v1/webhook-endpoints?offset=100&limit=30"));
  // Entries 100 to 119 are all that is left, so the page is shorter than the limit of 30.
  EXPECT_EQ(page["data"].size(), 20u);
  page = Body(a.Call("GET", "/api/v1/webhook-endpoints?offset=200"));
  // Past the end the page is empty but still a success, and the total tells the client how far it
  // overshot.
  EXPECT_TRUE(page["data"].empty());
  EXPECT_EQ(page["pagination"]["total"], 120);
}

}  // namespace
}  // namespace zolmer::control
