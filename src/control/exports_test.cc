// The privacy export, the public receipt of a privacy job and the verified audit export, over
// HTTP against a console on loopback whose store and server share a clock the test moves.
#include "control/exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "account/audit.h"
#include "account/memstore.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "control/forwarding_store_testing.h"
#include "control/testing.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
using testing::Shows;

// The body is compared as well as the status, so the different reasons for a refusal cannot be
// told apart by the client.
void ExpectNotFound(const Reply& r, std::string_view what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
}

// A console over a memory store (wrapped when the test asks) on a clock the test moves.
struct Plane {
  using Wrap = std::function<std::shared_ptr<account::Store>(std::shared_ptr<account::MemStore>)>;

  // The clock starts at 2026-01-01T00:00:00Z and moves when a test advances it, so the dates
  // expected further down are exact.
  explicit Plane(Wrap wrap = nullptr) : clock(base::Time::Unix(1767225600, 0)) {
    (void)base::RandomBytes(16);  // OpenSSL set up before the blocking pool starts (see Console)
    store = std::make_shared<account::MemStore>(account::MemStore::Options{.now = clock.AsClock()});
    // The server gets the wrapped store, while the store member stays the plain one. Tests can
    // thus write events directly and still change what the server reads.
    std::shared_ptr<account::Store> served = wrap ? wrap(store) : store;
    ServerOptions o = Console::DefaultOptions();
    // The server shares the store's clock; with two clocks, a job's expiry and the time stamped on
    // an export could disagree.
    o.clock = clock.AsClock();
    server = Server::New(served, "zolmer.test", "wss://zolmer.test", o);
    http = std::make_unique<http::TestServer>(server->Handler());
  }
  // The HTTP server stops first, because its handler comes from the server object and reaches the
  // store through it.
  ~Plane() { http.reset(); }

  // Sets a workspace up directly in the store, with the default password that SignedIn uses. A
  // failing step ends the test at value() instead of leaving half an account.
  account::Account AddWorkspace(const std::string& email, const std::string& slug) {
    account::Account a = store->CreateAccount(email, slug, "free").value();
    (void)store->SetPassword(a.id, kPassword).value();
    (void)store->SetEmailVerified(store->IdentityByEmail(email).value().id, clock.Now()).value();
    return a;
  }
  Browser Visitor() {
    Browser b(http->port());
    b.set_client_ip("192.0.2." + std::to_string(++visitors));
    return b;
  }
  // The login answer itself is not checked: a settings page with status 200 is the proof of a
  // session. A failure is recorded with the address, but the browser is still returned.
  Browser SignedIn(const std::string& email, const std::string& password = kPassword) {
    Browser b = Visitor();
    b.Post("/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(b.Get("/settings").status, 200) << email;
    return b;
  }
  // Goes through the invitation in order: add the member, accept with the token and a password,
  // confirm the address, then log in with that same password.
  Browser Member(const account::Account& owner, const std::string& email, const std::string& role) {
    auto m = store->AddMember(owner.id, email, role).value();
    EXPECT_TRUE(store->AcceptInvite(m.invite_token, "member password 1").has_value());
    (void)store->SetEmailVerified(store->IdentityByEmail(email).value().id, clock.Now());
    return SignedIn(email, "member password 1");
  }
  void ProcessJobs() {
    // Drains the queue on the test's own thread. Until a test calls this, its jobs stay pending,
    // which is how the unfinished state can be observed.
    while (store->ProcessNextPrivacyJob(base::Context(), clock.Now())) {
    }
  }

  // Declared first and therefore destroyed last, since the store and the server both read the time
  // from it.
  base::FakeClock clock;
  std::shared_ptr<account::MemStore> store;
  std::shared_ptr<Server> server;
  std::unique_ptr<http::TestServer> http;
  int visitors = 0;
};

// The privacy job the settings page reports after a request.
std::string RequestedJob(Browser& b) {
  // The handler leaves the new job's id in a flash message, so the next settings page has to be
  // read with the same browser.
  Reply r = b.Post("/settings/export", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/settings");
  Reply page = b.Get("/settings");
  const std::string marker = "Privacy job ";
  const auto at = page.body.find(marker);
  // Without the marker there is no position to cut from; the empty id lets the caller fail on its
  // own checks.
  if (at == std::string::npos) {
    ADD_FAILURE() << page.body;
    return "";
  }
  // The id is the text between the marker and the next space.
  return page.body.substr(at + marker.size(),
                          page.body.find(' ', at + marker.size()) - at - marker.size());
}

TEST(PrivacyExportTest, RequestProcessDownload) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  p.AddWorkspace("else@example.test", "else");
  Browser owner = p.SignedIn("own@example.test");
  Browser stranger = p.SignedIn("else@example.test");

  EXPECT_TRUE(Shows(owner.Get("/settings"), "action=\"/settings/export\""));
  const std::string job = RequestedJob(owner);
  // The unknown id tried below has the same length, 32, so it is refused for being unknown and not
  // for its shape.
  ASSERT_EQ(job.size(), 32u) << job;
  const std::string foreign = RequestedJob(stranger);
  int audited = 0;
  // The other workspace has asked for an export too. Finding one entry here shows that a request
  // is logged under the workspace that made it.
  for (const auto& e : p.store->AuditForAccount(a.id, 100, 0)) {
    if (e.action == "privacy.export_requested") {
      ++audited;
      EXPECT_EQ(e.target, job);
      EXPECT_EQ(e.detail, "");
    }
  }
  EXPECT_EQ(audited, 1);

  // Not built yet.
  ExpectNotFound(owner.Get("/settings/export/download?id=" + job), "unfinished");
  // Finishes both jobs, so the refusals of the foreign id below come from ownership and not from
  // an unbuilt export.
  p.ProcessJobs();
  // Read straight from the store, to compare the download with it byte for byte.
  const std::string document = p.store->PrivacyExportArtifact(base::Context(), a.id, job).value();
  ASSERT_FALSE(document.empty());

  // Surrounding blanks of the first id are dropped.
  Reply got = owner.Get("/settings/export/download?id=%20" + job + "%20&id=other");
  // Each %20 decodes to a blank that the handler trims, and the first id wins, so "other" is never
  // looked up.
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename=\"zolmer-acme-export.json\"");
  EXPECT_EQ(got.Header("Cache-Control"), "no-store");
  EXPECT_EQ(got.body, document);
  // The route admits HEAD next to GET, and the headers must be the same.
  Reply head = owner.Send("HEAD", "/settings/export/download?id=" + job, {}, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Disposition"), "attachment; filename=\"zolmer-acme-export.json\"");

  ExpectNotFound(owner.Get("/settings/export/download?id=" + foreign), "another workspace's");
  ExpectNotFound(stranger.Get("/settings/export/download?id=" + job), "another workspace's");
  ExpectNotFound(owner.Get("/settings/export/download?id=" + std::string(32, '0')), "unknown");
  ExpectNotFound(owner.Get("/settings/export/download"), "no id");
  // A day after the request the export is gone, though its receipt is still shown.
  p.clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  // A new login, so the result does not depend on how long the earlier session lasts.
  Browser later = p.SignedIn("own@example.test");
  ExpectNotFound(later.Get("/settings/export/download?id=" + job), "expired");
  // Asked by a browser that never logged in: the receipt needs the job id and no session.
  EXPECT_EQ(p.Visitor().Get("/privacy/jobs/" + job).status, 200);
}

TEST(PrivacyExportTest, OnlyTheOwner) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  Browser owner = p.SignedIn("own@example.test");
  // The owner's job exists and is finished before the others try, so the 403 below comes from the
  // role and not from a missing export.
  const std::string job = RequestedJob(owner);
  p.ProcessJobs();
  for (const char* role : {"member", "admin"}) {
    Browser b = p.Member(a, std::string(role) + "@example.test", role);
    EXPECT_FALSE(Shows(b.Get("/settings"), "action=\"/settings/export\"")) << role;
    for (const Reply& r :
         {b.Post("/settings/export", {}), b.Get("/settings/export/download?id=" + job)}) {
      // The role is checked before the id is looked up, hence 403 here and not the 404 of a
      // missing job.
      EXPECT_EQ(r.status, 403) << role;
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  // Both refusals queued nothing.
  int jobs = 0;
  for (const auto& e : p.store->AuditForAccount(a.id, 100, 0)) {
    // The comparison adds 1 for a match, so the owner's own request accounts for the expected
    // total.
    jobs += e.action == "privacy.export_requested";
  }
  EXPECT_EQ(jobs, 1);
}

TEST(PrivacyReceiptTest, PublicViewAndDeletedWorkspace) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "doomed");
  Browser owner = p.SignedIn("own@example.test");
  const std::string job = RequestedJob(owner);

  // Never logs in; the receipt is read as an outsider would read it.
  Browser visitor = p.Visitor();
  Reply pending = visitor.Get("/privacy/jobs/" + job);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(pending.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Shows(pending, "<h1>Data export</h1>"));
  EXPECT_TRUE(Shows(pending, "data-testid=\"privacy-job-id\">" + job + "<"));
  EXPECT_TRUE(Shows(pending, "data-testid=\"privacy-job-status\">pending<"));
  EXPECT_TRUE(Shows(pending, "in progress"));
  // The workspace's id must not leak into a page that anyone with the link can open.
  EXPECT_FALSE(Shows(pending, a.id));
  p.ProcessJobs();
  Reply done = visitor.Get("/privacy/jobs/" + job);
  EXPECT_TRUE(Shows(done, "data-testid=\"privacy-job-status\">completed<"));
  // The clock has not moved since the request, so this is the start time plus 24 hours.
  EXPECT_TRUE(Shows(done, "kept until <time datetime=\"2026-01-02T00:00:00Z\">"));

  // In order: no id, a trailing slash, two elements, a slash hidden as %2F that counts once
  // decoded, and a well-formed id that no job has.
  for (const std::string& path :
       {std::string("/privacy/jobs/"), "/privacy/jobs/" + job + "/",
        std::string("/privacy/jobs/a/b"), std::string("/privacy/jobs/a%2Fb"),
        "/privacy/jobs/" + std::string(32, 'e')}) {
    ExpectNotFound(visitor.Get(path), path);
  }
  // The route is registered with its final slash, so the path without it is redirected there.
  EXPECT_EQ(visitor.Get("/privacy/jobs").status, 301);
  // The method is refused before the handler runs, so the valid job id makes no difference.
  EXPECT_EQ(visitor.Post("/privacy/jobs/" + job, {}).status, 405);

  // The receipt of a deletion outlives the workspace and every session.
  Reply gone = owner.Post("/settings/delete", {{"confirm", "doomed"}});
  ASSERT_EQ(gone.status, 303);
  // The deletion answers with a redirect to its own receipt, which is the address the test keeps.
  const std::string receipt = gone.Header("Location");
  ASSERT_TRUE(receipt.starts_with("/privacy/jobs/")) << receipt;
  p.ProcessJobs();
  // The workspace must really be gone before the receipt is read, or the next check would prove
  // nothing.
  ASSERT_FALSE(p.store->AccountByID(a.id).has_value());
  Reply after = p.Visitor().Get(receipt);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(Shows(after, "<h1>Workspace deletion</h1>"));
  EXPECT_TRUE(Shows(after, "data-testid=\"privacy-job-status\">completed<"));
  EXPECT_FALSE(Shows(after, a.id));
}

TEST(PrivacyExportTest, SettingsLinkTheFinishedExport) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  Browser owner = p.SignedIn("own@example.test");
  ASSERT_EQ(owner.Post("/settings/export", {}).status, 303);
  p.ProcessJobs();
  std::string job;
  for (const auto& e : p.store->AuditForAccount(a.id, 100, 0)) {
    // Takes the id from the audit entry and not from the flash message, so the settings page is
    // opened for the first time after the job has finished.
    if (e.action == "privacy.export_requested") job = e.target;
  }
  Reply page = owner.Get("/settings");
  EXPECT_TRUE(Shows(page, job + " (export): completed")) << page.body;
  EXPECT_TRUE(Shows(page, "href=\"/settings/export/download?id=" + job + "\""));
}

// The audit log as the store hands it out, changed the way a test needs.
class AuditView : public testing::ForwardingStore, public account::AuditChainRepository {
 public:
  // The faults a test can switch on: an altered field, ids that run against the chain, and an
  // anchor that cannot be read.
  enum Mode { kAsStored, kTamperedDetail, kIdsAgainstChain, kAnchorFails };
  using ForwardingStore::ForwardingStore;

  // Changes the copies on their way out and leaves the stored log alone, so switching back to
  // kAsStored yields an intact chain again.
  std::vector<account::AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                                   int offset) override {
    auto events = ForwardingStore::AuditForAccount(account_id, limit, offset);
    for (auto& e : events) {
      // The event keeps its old hash, which no longer fits the new text.
      if (mode == kTamperedDetail && e.id == 2) e.detail = "nothing happened";
      // Reverses the order of the ids: 1 and 2 become 999999 and 999998.
      if (mode == kIdsAgainstChain) e.id = 1000000 - e.id;
    }
    return events;
  }
  // The export finds the anchor by casting its store to AuditChainRepository. A wrapper without
  // this override would fail that cast, and the export would go on with an empty anchor.
  base::Result<std::string> AuditChainAnchor(const base::Context& ctx,
                                             std::string_view account_id) override {
    if (mode == kAnchorFails) return base::Fail(base::Error::New("store: connection lost"));
    return inner()->AuditChainAnchor(ctx, account_id);
  }

  // Atomic because the test changes it while the server runs and reads it when handling requests.
  std::atomic<Mode> mode{kAsStored};
};

base::OrderedJson ExportOf(Browser& b, int want = 200) {
  Reply r = b.Post("/audit/export", {});
  EXPECT_EQ(r.status, want) << r.body;
  // A refusal has no JSON to parse, so the caller gets an empty value.
  if (r.status != 200) return {};
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // The closing brackets show that the document arrived whole.
  EXPECT_TRUE(r.body.ends_with("]}\n"));
  return base::OrderedJson::parse(r.body);
}

// Follows the links from the anchor to the root: each event must name the hash before it, and the
// root must be the last hash. With no events the root has to equal the anchor. Hashes are compared
// here but not recomputed.
void ExpectChained(const base::OrderedJson& doc) {
  std::string prev = doc["anchor"];
  for (const auto& e : doc["events"]) {
    EXPECT_EQ(e["prevHash"], prev) << e.dump();
    prev = e["eventHash"];
  }
  EXPECT_EQ(doc["root"], prev);
}

TEST(AuditExportTest, DocumentHeadersAndOrder) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  Browser owner = p.SignedIn("own@example.test");
  p.store->AddAudit(a.id, "own@example.test", "key.create", "key <1>", "192.0.2.9", "a & b");
  // Puts the two events at different times, so time alone fixes their order. It also explains the
  // 00:00:01 in generatedAt.
  p.clock.Advance(std::chrono::seconds(1));
  p.store->AddAudit(a.id, "own@example.test", "key.revoke", "key <1>", "192.0.2.9", "");

  Reply r = owner.Post("/audit/export", {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"zolmer-acme-audit.json\"");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(r.body.starts_with("{\"schemaVersion\":1,\"accountId\":\"" + a.id +
                                 "\",\"generatedAt\":\"2026-01-01T00:00:01Z\",\"anchor\":\"\","
                                 "\"root\":\""))
      << r.body;
  EXPECT_TRUE(Shows(r,
                    "\"target\":\"key \\u003c1\\u003e\",\"ip\":\"192.0.2.9\","
                    "\"detail\":\"a \\u0026 b\""));
  // The ordered JSON type keeps keys as they were written; a sorting one would make the comparison
  // of key order worthless.
  auto doc = base::OrderedJson::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "accountId", "generatedAt", "anchor",
                                            "root", "events"}));
  const auto& events = doc["events"];
  ASSERT_GE(events.size(), 2u);
  // Counted from the end, because setting up and signing in may have logged events of their own.
  EXPECT_EQ(events[events.size() - 2]["action"], "key.create");
  EXPECT_EQ(events.back()["action"], "key.revoke");
  std::vector<std::string> event_keys;
  for (const auto& [k, v] : events.back().items()) event_keys.push_back(k);
  EXPECT_EQ(event_keys,
            (std::vector<std::string>{"id", "accountId", "at", "actor", "action", "target", "ip",
                                      "detail", "prevHash", "eventHash"}));
  ExpectChained(doc);

  // Every role may take the audit log away.
  Browser member = p.Member(a, "mem@example.test", "member");
  EXPECT_FALSE(ExportOf(member).empty());
}

TEST(AuditExportTest, PrunedLogExportsItsAnchor) {
  Plane p;
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  Browser owner = p.SignedIn("own@example.test");
  // Enough events for the store to drop its oldest ones; the non-empty anchor asserted below
  // confirms that it did.
  for (int i = 0; i < 520; ++i) {
    p.store->AddAudit(a.id, "ops", "key.create", "key " + std::to_string(i), "", "");
    // The clock moves after events 0, 7, 14 and so on, so events 1 to 7 share a time, as do 8 to
    // 14. Within such a run the chain decides the order.
    if (i % 7 == 0) p.clock.Advance(std::chrono::milliseconds(3));
  }
  const std::string anchor = p.store->AuditChainAnchor(base::Context(), a.id).value();
  ASSERT_FALSE(anchor.empty());
  auto doc = ExportOf(owner);
  EXPECT_EQ(doc["anchor"], anchor);
  ASSERT_FALSE(doc["events"].empty());
  // The first event still kept continues from the hash that the anchor preserves, so the shortened
  // log can be verified without the dropped part.
  EXPECT_EQ(doc["events"][0]["prevHash"], anchor);
  ExpectChained(doc);
}

TEST(AuditExportTest, ChainDecidesEqualTimesAndGuardsTheLog) {
  std::shared_ptr<AuditView> view;
  // The store's clock stands still: every event shares one time.
  Plane p([&](std::shared_ptr<account::MemStore> inner) {
    // The test keeps a pointer to the view it hands to the server, so it can change the mode
    // between requests.
    view = std::make_shared<AuditView>(inner);
    return view;
  });
  const account::Account a = p.AddWorkspace("own@example.test", "acme");
  for (int i = 0; i < 6; ++i) {
    p.store->AddAudit(a.id, "ops", "key.create", "key " + std::to_string(i), "", "");
  }
  Browser owner = p.SignedIn("own@example.test");

  view->mode = AuditView::kIdsAgainstChain;
  auto doc = ExportOf(owner);
  ASSERT_GE(doc["events"].size(), 6u);
  // The events are sorted by time, so equal first and last times mean that the whole log is one
  // run.
  EXPECT_EQ(doc["events"][0]["at"], doc["events"].back()["at"]);
  // Written in chain order although the ids run the other way.
  EXPECT_GT(doc["events"][0]["id"].get<std::int64_t>(),
            doc["events"].back()["id"].get<std::int64_t>());
  ExpectChained(doc);

  // The ids are as stored again, so the event with id 2 exists and is the one altered.
  view->mode = AuditView::kTamperedDetail;
  Reply tampered = owner.Post("/audit/export", {});
  EXPECT_EQ(tampered.status, 503);
  EXPECT_EQ(tampered.body, "audit integrity verification failed\n");
  // Verification comes before any of the document is written, so the altered text does not reach
  // the client.
  EXPECT_FALSE(Shows(tampered, "nothing happened"));

  // A failed read of the anchor gets its own message and stops the export before ordering and
  // verification.
  view->mode = AuditView::kAnchorFails;
  Reply unavailable = owner.Post("/audit/export", {});
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "audit export unavailable\n");

  // With the view passing the log through again the export succeeds, so the refusals came from the
  // modes and left nothing behind.
  view->mode = AuditView::kAsStored;
  ExpectChained(ExportOf(owner));
}

// A log longer than a page of the export, of which the test takes over once the workspace is
// set up; every first page read adds an event, as on a busy workspace.
class GrowingAuditLog : public testing::ForwardingStore, public account::AuditChainRepository {
 public:
  using ForwardingStore::ForwardingStore;

  std::vector<account::AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                                   int offset) override {
    // While switched off the real log is served, so setting up and signing in work as usual.
    if (!on) return ForwardingStore::AuditForAccount(account_id, limit, offset);
    std::lock_guard lock(mu_);
    // Filled on the first read after the switch, when the workspace's id, which goes into each
    // hash, is known.
    if (log_.empty()) {
      for (int i = 0; i < 1500; ++i) AppendLocked(account_id);
    }
    std::vector<account::AuditEvent> page;
    // The offset counts back from the newest event. It is capped at the log's size, so an offset
    // past the end gives an empty page and not an iterator out of range.
    for (auto e = log_.rbegin() + std::min<std::ptrdiff_t>(offset, std::ssize(log_));
         e != log_.rend() && std::ssize(page) < limit; ++e) {
      page.push_back(*e);
    }
    // Appended after the page is filled, so this page lacks the new event but the next one is
    // shifted by it.
    if (offset == 0) AppendLocked(account_id);
    return page;
  }
  base::Result<std::string> AuditChainAnchor(const base::Context& ctx,
                                             std::string_view account_id) override {
    // The made-up chain starts from an empty hash, so its anchor is empty; the real store's anchor
    // would not fit it.
    if (!on) return inner()->AuditChainAnchor(ctx, account_id);
    return std::string();
  }

  std::atomic<bool> on{false};

 private:
  // The caller must hold mu_. The id is one more than the number in the target, so id 1 is "key
  // 0". Times are a millisecond apart, so no two events share one and the repeated event is the
  // only complication.
  void AppendLocked(std::string_view account_id) {
    account::AuditEvent e{
        .id = std::ssize(log_) + 1,
        .account_id = std::string(account_id),
        .at = base::Time::Unix(1767225600, 0).Add(std::chrono::milliseconds(log_.size())),
        .actor = "ops",
        .action = "key.create",
        .target = "key " + std::to_string(log_.size()),
        .prev_hash = log_.empty() ? std::string() : log_.back().event_hash};
    // Computed last, because the hash is taken over the event with its other fields already filled
    // in.
    e.event_hash = account::AuditEventHash(account_id, e.prev_hash, e);
    log_.push_back(std::move(e));
  }

  // Guards log_, which a read both copies from and extends.
  std::mutex mu_;
  std::vector<account::AuditEvent> log_;  // oldest first
};

// An event written while the export reads the log page by page shifts the later pages: the
// repeated event is the same event, not a break in the chain.
TEST(AuditExportTest, AnEventWrittenBetweenPagesIsNoBreak) {
  std::shared_ptr<GrowingAuditLog> log;
  Plane p([&](std::shared_ptr<account::MemStore> inner) {
    log = std::make_shared<GrowingAuditLog>(inner);
    return log;
  });
  p.AddWorkspace("own@example.test", "acme");
  Browser owner = p.SignedIn("own@example.test");
  // Switched on after the login, so the export makes the first read of the made-up log.
  log->on = true;
  auto doc = ExportOf(owner);
  // The first page holds keys 1499 down to 500. One event is then added, so the second page, at
  // offset 1000 of 1501, starts at key 500 again and runs down to 0. That makes 1501 events read,
  // and 1500 once the repeat is dropped.
  ASSERT_EQ(doc["events"].size(), 1500u) << "each event once, the one written meanwhile not yet";
  EXPECT_EQ(doc["events"].back()["target"], "key 1499");
  ExpectChained(doc);
}

// Runs of equal times: the links decide, the ids only where the links do not.
TEST(AuditOrderTest, EqualTimesFollowTheChain) {
  const base::Time t0 = base::Time::Unix(1767225600, 0);
  // Single letters stand for hashes, which is enough because the ordering compares them as text
  // and does not recompute them.
  auto event = [](std::int64_t id, base::Time at, std::string prev, std::string hash) {
    return account::AuditEvent{.id = id, .at = at, .prev_hash = prev, .event_hash = hash};
  };
  auto ids = [](const std::vector<account::AuditEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  };
  const base::Time t1 = t0.Add(std::chrono::seconds(1));
  // The events are listed as a store might return them, and want holds their ids after ordering.
  struct Case {
    std::string name;
    std::string anchor;
    std::vector<account::AuditEvent> events;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"a chain of one time against its ids",
       "",
       {event(9, t0, "", "a"), event(3, t0, "c", "d"), event(5, t0, "b", "c"),
        event(7, t0, "a", "b")},
       {9, 7, 5, 3}},
      {"the run after an earlier time continues from it",
       "",
       {event(1, t0, "", "a"), event(8, t1, "b", "c"), event(4, t1, "a", "b")},
       {1, 4, 8}},
      {"the first run continues from the anchor",
       "z",
       {event(2, t0, "y", "q"), event(6, t0, "z", "y")},
       {6, 2}},
      // Two events continue from one hash: the lower id first, then the other's own follower.
      {"a fork",
       "",
       {event(5, t0, "", "a"), event(4, t0, "a", "c"), event(3, t0, "a", "b"),
        event(2, t0, "b", "d")},
       {5, 3, 2, 4}},
      {"links that decide nothing fall back to ids",
       "",
       {event(3, t0, "x", "p"), event(1, t0, "y", "q"), event(2, t0, "z", "r")},
       {1, 2, 3}},
      {"times first", "", {event(1, t1, "a", "b"), event(2, t0, "", "a")}, {2, 1}},
      {"an event read twice is kept once",
       "",
       {event(2, t1, "a", "b"), event(1, t0, "", "a"), event(2, t1, "a", "b")},
       {1, 2}},
      // Two different events under one id are not a repeat: the verification sees both.
      {"one id, two events", "", {event(1, t0, "", "a"), event(1, t0, "", "x")}, {1, 1}},
  };
  // The loop variable is a plain reference because the events are reordered in place.
  for (Case& c : cases) {
    // With anchor "z", the sort by id gives 2, 6; the lookup of "z" finds 6, whose hash "y" leads
    // to 2. In the fork, once 5 is placed its hash "a" offers 3 and 4. The lower one, 3, goes
    // first and its hash "b" leads to 2. Nothing continues from "d", so the lowest event left, 4,
    // comes last.
    OrderAuditEvents(c.events, c.anchor);
    EXPECT_EQ(ids(c.events), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zolmer::control
