/*
 * Runs one typed set of tests against whatever store a Factory builds, with the traits choosing
 * between the behaviours that stores may differ in. A test queues jobs with Request, runs them one
 * per call with RunNext at the fixture clock's time, then reads the outcome through the
 * workspace's view, the public view or the export bytes. Time moves when a test moves it, so due
 * times and expiries are compared exactly, to the microsecond. Export joins request, run and
 * fetch, and leaves the fetched text in raw_ for checks that parsing would hide. The helpers for
 * key order, times and lists turn one expected value into the form that the store's schema version
 * writes.
 */
#pragma once

// Privacy jobs: export and deletion requests, the order in which they run and run again after a
// failure, the export document (schema version 1 or 2, see StoreTraits) and its download window,
// and a deletion that leaves nothing of the workspace in any repository the store implements. Needs
// PrivacyRepository; the deletion case also the identity, sign-on, automation, route directory and
// webhook repositories.

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/contract/fixture.h"
#include "base/json.h"
#include "platform/identity/oidc.h"
#include "platform/routing/directory.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::account::contract {

// The base class depends on Factory, so its members are reached through this-> here and in the
// tests; a bare name would not be looked up in it.
template <typename Factory>
class PrivacyContract : public StoreContract<Factory> {
 protected:
  PrivacyContract() : privacy_(this->template Need<PrivacyRepository>()) {}

  PrivacyRepository& privacy() { return *privacy_; }

  // Queues a job without running it. On failure the test is marked failed but goes on with an
  // empty job, so the checks that follow fail as well instead of reading a missing value. The
  // streamed error() is evaluated only when the expectation fails, which is why it is not touched
  // on success.
  PrivacyJob Request(const Account& a, std::string_view kind) {
    auto job = privacy().RequestPrivacyJob(ctx_, a.id, kind);
    EXPECT_TRUE(job.has_value()) << job.error().message();
    return job.value_or(PrivacyJob{});
  }

  // Runs at most one job. The result carries that job's own failure, such as kNotFound for a
  // workspace that is gone, as well as kNoPrivacyJob when nothing is due, so callers must tell the
  // two apart.
  base::Result<void> RunNext() { return privacy().ProcessNextPrivacyJob(ctx_, this->Now()); }

  // Looks a job up by its id alone, with no workspace to match. The job that comes back leaves
  // account_id and error at their defaults, so a test that needs those fields has to ask through
  // PrivacyJob with the workspace id.
  PrivacyJob Public(const PrivacyJob& job) {
    auto got = privacy().PublicPrivacyJob(ctx_, job.id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(PrivacyJob{});
  }

  // Runs an export of the workspace now and returns its document, parsed keeping key order.
  base::OrderedJson Export(const Account& a) {
    const PrivacyJob job = Request(a, "export");
    // Takes the oldest due job, whichever it is. A caller must therefore leave no earlier job
    // waiting, or that one would run and the new export would have no document to fetch.
    EXPECT_SUCCEEDS(RunNext());
    auto bytes = privacy().PrivacyExportArtifact(ctx_, a.id, job.id);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    // Kept as stored because parsing loses what some tests look for: line breaks, and secrets
    // anywhere in the text. The fallback is an empty object, so a failed fetch still parses and is
    // reported once, by the check above.
    raw_ = bytes.value_or("{}");
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the next check prints the text that failed.
    auto doc = base::OrderedJson::parse(raw_, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << raw_;
    return doc;
  }

  // Whether the object's keys are in the document's order: ascending bytes in schema version 1;
  // in version 2 (jsonb) shorter keys first, keys of one length in ascending bytes.
  static bool KeysInOrder(const base::OrderedJson& o) {
    // The two orders disagree on common keys: "email" comes before "id" in version 1 by its first
    // byte, while in version 2 "id" comes first with 2 bytes against 5.
    auto before = [](const std::string& a, const std::string& b) {
      if (Factory::kTraits.privacy_export_v1) return a < b;
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::string last;
    // Marks that no key has been seen yet. Comparing the first key with the empty starting value
    // of last would refuse a document whose first key is itself empty.
    bool first = true;
    for (const auto& [key, value] : o.items()) {
      if (!first && !before(last, key)) return false;
      last = key;
      first = false;
    }
    return true;
  }

  // Whether two objects hold the same keys and values, whatever their order.
  static bool SameObject(const base::OrderedJson& got, const base::OrderedJson& want) {
    // Equal sizes plus every wanted key being found means that got has no extra keys, so one pass
    // over want is enough.
    if (!got.is_object() || got.size() != want.size()) return false;
    for (const auto& [key, value] : want.items()) {
      // The contains test has to come first, since reading a missing key of a const object through
      // [] is not allowed.
      if (!got.contains(key) || got[key] != value) return false;
    }
    return true;
  }

  // A time as the document writes it: RFC 3339 with the zero time written out (version 1), or as
  // the database renders a timestamptz in jsonb, with NULL for the zero time (version 2).
  static base::OrderedJson DocTime(base::Time t) {
    if (Factory::kTraits.privacy_export_v1) return base::FormatRFC3339Nano(t);
    // A zero time becomes JSON null, not a string, so this has to be settled before the time is
    // formatted.
    if (t.IsZero()) return nullptr;
    std::string text = base::FormatRFC3339Nano(t);
    // The two forms differ in how they write UTC: 2025-03-01T00:00:00Z becomes
    // 2025-03-01T00:00:00+00:00. Only the last character is replaced, so fractional seconds stay
    // as they were.
    if (text.ends_with("Z")) text.replace(text.size() - 1, 1, "+00:00");
    return text;
  }

  // A list as the document writes it: null when empty in version 1.
  static base::OrderedJson DocList(base::OrderedJson list) {
    // Applies to the lists that may be null in version 1. Tests compare inspectorMetadata with a
    // plain empty array instead, because it is one in both versions.
    if (Factory::kTraits.privacy_export_v1 && list.empty()) return nullptr;
    return list;
  }

  base::Context ctx_;
  std::shared_ptr<PrivacyRepository> privacy_;
  std::string raw_;  // the last export document as stored
};

// A type-parameterized suite: the tests below are templates that run once a Factory type is
// supplied, and each has to be named in the registration at the end of the file.
TYPED_TEST_SUITE_P(PrivacyContract);

// The clock stands still throughout, so the stored times can be compared with Now() exactly. Both
// kinds start the same way and differ in their expiry: 24 hours for an export, 720 hours for a
// deletion.
TYPED_TEST_P(PrivacyContract, RequestsAreStoredPending) {
  auto& p = this->privacy();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const PrivacyJob exp = this->Request(a, "export");
  EXPECT_EQ(exp.id.size(), 32u);
  EXPECT_EQ(exp.account_id, a.id);
  EXPECT_EQ(exp.kind, "export");
  EXPECT_EQ(exp.status, "pending");
  EXPECT_EQ(exp.attempts, 0);
  EXPECT_TRUE(exp.error.empty());
  EXPECT_EQ(exp.requested_at, this->Now());
  EXPECT_TRUE(exp.completed_at.IsZero());
  EXPECT_EQ(exp.expires_at, this->Now() + std::chrono::hours(24));
  const PrivacyJob del = this->Request(a, "delete");
  EXPECT_EQ(del.expires_at, this->Now() + std::chrono::hours(24 * 30));
  EXPECT_NE(del.id, exp.id);

  // The kind is matched as exact bytes: a capital letter, a leading space or an empty string is
  // refused with kNotFound, the same error as for an unknown workspace.
  for (std::string_view kind : {"Export", "erase", "", " delete"}) {
    EXPECT_FAILS_WITH(p.RequestPrivacyJob(this->ctx_, a.id, kind), kNotFound);
  }
  EXPECT_FAILS_WITH(p.RequestPrivacyJob(this->ctx_, "no-such-workspace", "export"), kNotFound);

  auto mine = p.PrivacyJob(this->ctx_, a.id, exp.id);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(*mine, exp);
  EXPECT_FAILS_WITH(p.PrivacyJob(this->ctx_, b.id, exp.id), kNotFound);  // another workspace
  EXPECT_FAILS_WITH(p.PrivacyJob(this->ctx_, a.id, "no-such-job"), kNotFound);
  // The public view, reached by job id alone, carries only what a status page shows.
  EXPECT_EQ(this->Public(del), (PrivacyJob{.id = del.id,
                                           .kind = "delete",
                                           .status = "pending",
                                           .requested_at = del.requested_at,
                                           .expires_at = del.expires_at}));
  EXPECT_FAILS_WITH(p.PublicPrivacyJob(this->ctx_, "no-such-job"), kNotFound);
}

// With requests at t and t+1s and both runs at t+6s, completed_at can be told apart from either
// request time.
TYPED_TEST_P(PrivacyContract, JobsRunOnceOldestFirst) {
  auto& p = this->privacy();
  const Account a = this->NewAccount("acme");
  EXPECT_FAILS_WITH(this->RunNext(), kNoPrivacyJob);
  const PrivacyJob first = this->Request(a, "export");
  // Separates the two request times. Without it both would carry the same instant and "oldest"
  // would not decide which one runs first.
  this->Advance(std::chrono::seconds(1));
  const PrivacyJob second = this->Request(a, "export");

  this->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(this->RunNext().has_value());
  auto done = p.PrivacyJob(this->ctx_, a.id, first.id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->attempts, 1);
  EXPECT_EQ(done->completed_at, this->Now());
  // One call runs one job, even though the second was due as well.
  EXPECT_EQ(p.PrivacyJob(this->ctx_, a.id, second.id)->status, "pending");

  ASSERT_TRUE(this->RunNext().has_value());
  EXPECT_EQ(p.PrivacyJob(this->ctx_, a.id, second.id)->status, "completed");
  EXPECT_FAILS_WITH(this->RunNext(), kNoPrivacyJob);
  EXPECT_EQ(p.PrivacyJob(this->ctx_, a.id, first.id)->attempts, 1) << "a job runs once";
}

// The deletion is queued first and run first, so the jobs behind it are claimed after their
// workspace has gone. Each one fails, yet the job records themselves must outlive the workspace.
TYPED_TEST_P(PrivacyContract, DeletionRunsAndLaterJobsFail) {
  Store& s = this->store();
  auto& p = this->privacy();
  const Account a = this->NewAccount("acme", "free", "ada@example.com");
  const PrivacyJob del = this->Request(a, "delete");
  // Makes the deletion the oldest job by a full second. If it shared its time with a later export,
  // that export might run first and succeed.
  this->Advance(std::chrono::seconds(1));
  std::vector<PrivacyJob> later;
  // Stores differ on a second deletion while one is pending: some queue it, and it then fails like
  // the other later jobs; the rest refuse the request. In both cases the export pushed below is
  // the last element of later.
  if (this->traits().privacy_deletions_stack) {
    later.push_back(this->Request(a, "delete"));
  } else {
    EXPECT_FALSE(p.RequestPrivacyJob(this->ctx_, a.id, "delete").has_value())
        << "a second deletion while one is pending";
  }
  this->Advance(std::chrono::seconds(1));
  later.push_back(this->Request(a, "export"));
  // This job is not put in later, which is why the loop below runs one time more than later has
  // elements: 3 runs where deletions stack, 2 where they do not. It shares its request time with
  // the export before it, which does no harm because both fail alike.
  EXPECT_TRUE(this->Request(a, "export").id.size() == 32u) << "exports may repeat";

  ASSERT_TRUE(this->RunNext().has_value());
  EXPECT_FAILS_WITH(s.AccountByID(a.id), kNotFound);
  const PrivacyJob completed = this->Public(del);
  EXPECT_EQ(completed.status, "completed") << "the status still answers after the workspace";
  EXPECT_EQ(completed.completed_at, this->Now());
  auto full_del = p.PrivacyJob(this->ctx_, a.id, del.id);
  ASSERT_TRUE(full_del.has_value()) << "the job keeps the deleted workspace's id";
  EXPECT_EQ(full_del->status, "completed");
  // Completed jobs can still be read under the old workspace id, but a new request looks the
  // workspace up and is refused.
  EXPECT_FAILS_WITH(p.RequestPrivacyJob(this->ctx_, a.id, "delete"), kNotFound);

  // The later jobs find the workspace gone; each failure is recorded and returned, once.
  for (std::size_t i = 0; i < later.size() + 1; ++i) EXPECT_FAILS_WITH(this->RunNext(), kNotFound);
  // Holds for both failure policies without moving the clock: a final failure is not claimed
  // again, and a retry is not due until a minute later.
  EXPECT_FAILS_WITH(this->RunNext(), kNoPrivacyJob);
  for (const PrivacyJob& j : later) {
    const PrivacyJob failed = this->Public(j);
    // Where failures are retried, one failure puts the job back to pending with its attempt
    // counted. A failed job never gets a completion time under either policy.
    EXPECT_EQ(failed.status, this->traits().privacy_failure_is_final ? "failed" : "pending")
        << j.kind;
    EXPECT_TRUE(failed.completed_at.IsZero());
    EXPECT_TRUE(failed.error.empty()) << "the public view has no error text";
    auto full = p.PrivacyJob(this->ctx_, a.id, j.id);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->attempts, 1);
    // Some stores keep the error text out of the workspace's view too; the others return the
    // message of the error that the run itself returned.
    if (this->traits().privacy_job_hides_error) {
      EXPECT_TRUE(full->error.empty()) << "the error text is not handed out";
    } else {
      EXPECT_EQ(full->error, kNotFound.message());
    }
  }
  // The last element is the export, which failed and so left no document.
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, a.id, later.back().id), kNotFound);
  // The slug and the e-mail are free again.
  EXPECT_SUCCEEDS(s.CreateAccount("ada@example.com", "acme", "free"));
}

// A failed run either fails its job for good or runs it again later, each time after twice the
// wait, until the fifth failure; a failed job is never claimed again.
TYPED_TEST_P(PrivacyContract, FailedRunsAreRetriedOrFailed) {
  Store& s = this->store();
  auto& p = this->privacy();
  const Account a = this->NewAccount("acme");
  const PrivacyJob exp = this->Request(a, "export");
  // Deletes the workspace directly, not through a privacy job, so the queued export stays and
  // every run of it fails in the same way.
  ASSERT_TRUE(s.DeleteAccount(a.id).has_value());

  if (this->traits().privacy_failure_is_final) {
    EXPECT_FAILS_WITH(this->RunNext(), kNotFound);
  } else {
    // Covers the first four failures. The waits after them are 1, 2, 4 and 8 minutes, so the fifth
    // run comes 15 minutes after the first.
    for (int attempt = 1; attempt <= 4; ++attempt) {
      EXPECT_FAILS_WITH(this->RunNext(), kNotFound);
      auto job = p.PrivacyJob(this->ctx_, a.id, exp.id);
      ASSERT_TRUE(job.has_value());
      EXPECT_EQ(job->status, "pending") << attempt;
      EXPECT_EQ(job->attempts, attempt);
      // The wait doubles with each failure: 1 << 0 gives 1 minute after attempt 1, and 1 << 3
      // gives 8 minutes after attempt 4.
      const auto wait = std::chrono::minutes(1 << (attempt - 1));
      // Stops one microsecond short to show that the job is not yet due. The microsecond added
      // below lands exactly on the due time, where the next run must claim it, so the bound is
      // inclusive.
      this->Advance(wait - std::chrono::microseconds(1));
      SCOPED_TRACE(::testing::Message() << "not before " << wait.count() << "m");
      EXPECT_FAILS_WITH(this->RunNext(), kNoPrivacyJob);
      this->Advance(std::chrono::microseconds(1));
    }
    // The fifth failure is the last: the job is now failed and no further wait is set.
    EXPECT_FAILS_WITH(this->RunNext(), kNotFound);
  }
  auto job = p.PrivacyJob(this->ctx_, a.id, exp.id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->attempts, this->traits().privacy_failure_is_final ? 1 : 5);
  // A year is far beyond any wait used above, so a job still waiting for a retry would show up
  // here.
  this->Advance(std::chrono::hours(24 * 365));
  EXPECT_FAILS_WITH(this->RunNext(), kNoPrivacyJob);
}

// Fills one workspace with known data and a second one with data that must not appear, then
// compares the export section by section. Contents and key order are checked apart, so the
// expected objects can be built in any order.
TYPED_TEST_P(PrivacyContract, TheExportDocument) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "pro", "ada@example.com");
  const Account other = this->NewAccount("other", "pro");
  this->Claim(a, {"web", "api"});
  this->Claim(other, {"elsewhere"});
  auto key = s.IssueKey(a.id, "ci", "agent", {});
  ASSERT_TRUE(key.has_value());
  // Gives the two keys different creation times, which the order by creation in version 2 needs.
  this->Advance(std::chrono::seconds(1));
  auto key2 = s.IssueKey(a.id, "deploy", "readonly", this->Now() + std::chrono::hours(48));
  ASSERT_TRUE(key2.has_value());
  ASSERT_TRUE(s.IssueKey(other.id, "theirs", "agent", {}).has_value());
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "web", "alice-user", "basic secret", {"10.0.0.0/8"}, {}, 120));
  ASSERT_TRUE(s.SetRouteWebhook(a.id, "web", "github", "webhook-signing-secret"));
  ASSERT_TRUE(s.SetRouteOIDC(a.id, "api",
                             OIDCConfig{.provider = "google",
                                        .client_id = "client",
                                        .client_secret = "sign-on-client-secret",
                                        .allowed = {"ada@example.com"}}));
  ASSERT_TRUE(s.SetRouteHeaders(a.id, "api", "set X-Header-Rule 1", ""));
  auto domain = s.AddDomain(a.id, "www.acme.example", "web");
  ASSERT_TRUE(domain.has_value()) << domain.error().message();
  auto member = s.AddMember(a.id, "bob@example.com", "admin");
  ASSERT_TRUE(member.has_value());
  s.AddAudit(a.id, "ada", "key.create", key->key.id, "203.0.113.7", "label=<ci>");
  s.AddAudit(a.id, "ada", "member.add", member->id, "", "");
  s.AddAudit(other.id, "them", "key.create", "x", "", "");
  ASSERT_TRUE(s.AddUsage(a.id, "2025-02", 1000));
  ASSERT_TRUE(s.AddUsage(a.id, "2025-03", 250));
  ASSERT_TRUE(s.AddUsage(other.id, "2025-03", 99));
  // Moves the clock past the setup, so exportedAt cannot pass by matching the creation time of
  // some record.
  this->Advance(std::chrono::minutes(1));

  const base::OrderedJson doc = this->Export(a);
  // Refers to the fixture's copy, which Export has just filled. A second Export in this test would
  // replace the text under this name.
  const std::string& raw = this->raw_;
  const bool v1 = this->traits().privacy_export_v1;
  // Read again because a is a snapshot from before the routes were claimed, and the verification
  // and activation times have to be those the store holds now.
  const Account stored = s.AccountByID(a.id).value_or(Account{});
  ASSERT_TRUE(doc.is_object());
  EXPECT_TRUE(this->KeysInOrder(doc)) << raw;
  std::vector<std::string> top;
  // Compares names and order in one step. Version 1 has 11 sections; version 2 adds sessions,
  // mailboxes, mailMessages and subscriptions, which makes 15. A section added to the export has
  // to be added here at the place its order demands.
  for (const auto& [k, v] : doc.items()) top.push_back(k);
  if (v1) {
    EXPECT_EQ(top, (std::vector<std::string>{"account", "audit", "auditAnchor", "domains",
                                             "exportedAt", "inspectorMetadata", "keys", "members",
                                             "policies", "schemaVersion", "usage"}));
  } else {
    EXPECT_EQ(top, (std::vector<std::string>{
                       "keys", "audit", "usage", "account", "domains", "members", "policies",
                       "sessions", "mailboxes", "exportedAt", "auditAnchor", "mailMessages",
                       "schemaVersion", "subscriptions", "inspectorMetadata"}));
  }
  EXPECT_EQ(doc["schemaVersion"], v1 ? 1 : 2);
  EXPECT_EQ(doc["exportedAt"], this->DocTime(this->Now()));
  base::OrderedJson account = base::OrderedJson::object();
  account["id"] = a.id;
  account["email"] = "ada@example.com";
  account["slug"] = "acme";
  account["plan"] = "pro";
  // The suspended flag is written in version 2 only. SameObject compares sizes, so expecting it in
  // version 1 would fail.
  if (!v1) account["suspended"] = false;
  account["createdAt"] = this->DocTime(a.created_at);
  account["emailVerifiedAt"] = this->DocTime(stored.email_verified_at);
  account["activatedAt"] = this->DocTime(stored.activated_at);
  EXPECT_TRUE(this->SameObject(doc["account"], account)) << doc["account"].dump();
  EXPECT_TRUE(this->KeysInOrder(doc["account"]));

  const auto& keys = doc["keys"];
  ASSERT_EQ(keys.size(), 2u);
  // Version 1 sorts keys by id, so either key may come first there; version 2 puts the older key
  // first.
  if (v1) {
    EXPECT_LT(keys[0]["id"].get<std::string>(), keys[1]["id"].get<std::string>()) << "by id";
  } else {
    EXPECT_EQ(keys[0]["id"], key->key.id) << "by creation";
  }
  // Picks the key by id because its position depends on the schema version.
  const auto& ci = keys[0]["id"] == key->key.id ? keys[0] : keys[1];
  EXPECT_TRUE(this->KeysInOrder(ci));
  EXPECT_EQ(ci["label"], "ci");
  EXPECT_EQ(ci["prefix"], key->key.prefix);
  EXPECT_EQ(ci["scope"], "agent");
  EXPECT_EQ(ci["scopes"], this->DocList(base::OrderedJson::array()))
      << "a key without an explicit list";
  EXPECT_EQ(ci["lastUsedAt"], this->DocTime({}));
  EXPECT_EQ(ci["createdAt"], this->DocTime(key->key.created_at));
  // The eight are id, label, prefix, scope, scopes, createdAt, expiresAt and lastUsedAt. The exact
  // count makes any further field, such as the hash, fail the test.
  EXPECT_EQ(ci.size(), 8u);
  const auto& deploy = keys[0]["id"] == key2->key.id ? keys[0] : keys[1];
  EXPECT_EQ(deploy["expiresAt"], this->DocTime(key2->key.expires_at));

  ASSERT_EQ(doc["policies"].size(), 2u);
  EXPECT_EQ(doc["policies"][0]["name"], "api") << "by name";
  for (const auto& pol : doc["policies"]) {
    EXPECT_TRUE(this->KeysInOrder(pol));
    // The seven are the name and the six settings checked for the "web" route. Credentials show up
    // as the flags basicAuth and oidcEnabled or as a provider name, not as their values.
    EXPECT_EQ(pol.size(), 7u);
    if (pol["name"] == "web") {
      EXPECT_EQ(pol["basicAuth"], true);
      EXPECT_EQ(pol["ipAllow"], base::OrderedJson::parse(R"(["10.0.0.0/8"])"));
      EXPECT_EQ(pol["ipDeny"], this->DocList(base::OrderedJson::array()));
      EXPECT_EQ(pol["rateLimitRPM"], 120);
      EXPECT_EQ(pol["webhookProvider"], "github");
      EXPECT_EQ(pol["oidcEnabled"], false);
    } else {
      EXPECT_EQ(pol["name"], "api");
      EXPECT_EQ(pol["basicAuth"], false);
      EXPECT_EQ(pol["oidcEnabled"], true);
    }
  }
  ASSERT_EQ(doc["domains"].size(), 1u);
  base::OrderedJson dom = base::OrderedJson::object();
  dom["id"] = domain->id;
  dom["host"] = "www.acme.example";
  dom["route"] = "web";
  dom["status"] = "pending";
  dom["createdAt"] = this->DocTime(domain->created_at);
  dom["verifiedAt"] = this->DocTime({});
  EXPECT_TRUE(this->SameObject(doc["domains"][0], dom)) << doc["domains"][0].dump();
  EXPECT_TRUE(this->KeysInOrder(doc["domains"][0]));
  ASSERT_EQ(doc["members"].size(), 1u);
  base::OrderedJson mem = base::OrderedJson::object();
  mem["id"] = member->id;
  mem["email"] = "bob@example.com";
  mem["role"] = "admin";
  mem["status"] = "invited";
  mem["createdAt"] = this->DocTime(member->created_at);
  EXPECT_TRUE(this->SameObject(doc["members"][0], mem)) << doc["members"][0].dump();
  EXPECT_TRUE(this->KeysInOrder(doc["members"][0]));

  // The audit chain, oldest first, with what a reader needs to check it.
  auto events = s.AuditForAccount(a.id, 100, 0);
  // The store lists events newest first and the document oldest first, so the list is turned round
  // before the two are compared by index. The page of 100 has to hold every event, or the sizes
  // below would differ.
  std::reverse(events.begin(), events.end());
  ASSERT_EQ(doc["audit"].size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& got = doc["audit"][i];
    // Comparing dumps makes key order count as well as content. Passing the expected text through
    // a parse first removes differences of spacing and escaping.
    if (v1) {
      EXPECT_EQ(got.dump(), base::OrderedJson::parse(AuditEventToJson(events[i])).dump());
      continue;
    }
    const AuditEvent& e = events[i];
    base::OrderedJson want = base::OrderedJson::object();
    want["id"] = e.id;
    want["accountId"] = e.account_id;
    want["at"] = this->DocTime(e.at);
    want["actor"] = e.actor;
    want["action"] = e.action;
    want["target"] = e.target;
    want["ip"] = e.ip;
    want["detail"] = e.detail;
    want["prevHash"] = e.prev_hash;
    want["eventHash"] = e.event_hash;
    EXPECT_TRUE(this->SameObject(got, want)) << got.dump();
    // The first event has no predecessor in the document to compare with, so the chain is checked
    // from the second one on.
    if (i > 0) {
      EXPECT_EQ(got["prevHash"], doc["audit"][i - 1]["eventHash"]) << "chained";
    }
  }
  // The comparison is made on the parsed value, so the angle brackets may be written plainly or as
  // escapes. It also relies on the first AddAudit call having made the oldest event, so earlier
  // setup steps must not record events of their own.
  EXPECT_EQ(doc["audit"][0]["detail"], "label=<ci>");
  EXPECT_EQ(doc["auditAnchor"], "");
  // The 99 units that the other workspace used in 2025-03 must not be added in: the month stays at
  // 250, not 349.
  EXPECT_EQ(doc["usage"], base::OrderedJson::parse(R"({"2025-02":1000,"2025-03":250})"));
  EXPECT_EQ(doc["inspectorMetadata"], base::OrderedJson::array());

  // Nothing secret is in it.
  for (const std::string& secret :
       {key->key.hash, key->raw, std::string("alice-user"), std::string("webhook-signing-secret"),
        std::string("sign-on-client-secret"), std::string("X-Header-Rule"), member->invite_token,
        std::string("$2")}) {
    // Searches the whole text instead of known fields, so a secret stored under an unexpected key
    // is found too.
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(raw.find(other.id), std::string::npos) << "nothing of another workspace";
}

// Shows how empty sections are written: null for the listed ones in version 1 and an empty array
// in version 2.
TYPED_TEST_P(PrivacyContract, AnEmptyWorkspaceExportsEmptyLists) {
  const Account a = this->NewAccount("acme");
  const base::OrderedJson doc = this->Export(a);
  std::vector<const char*> lists = {"keys", "domains", "policies", "members", "audit"};
  if (!this->traits().privacy_export_v1) {
    lists.insert(lists.end(), {"sessions", "subscriptions", "mailboxes", "mailMessages"});
  }
  for (const char* list : lists) {
    EXPECT_EQ(doc[list], this->DocList(base::OrderedJson::array())) << list;
  }
  // Usage and inspectorMetadata bypass DocList because they stay an empty object and an empty
  // array in both versions.
  EXPECT_EQ(doc["usage"], base::OrderedJson::object());
  EXPECT_EQ(doc["inspectorMetadata"], base::OrderedJson::array());
  EXPECT_EQ(doc["auditAnchor"], "");
  // No route has been claimed, so the workspace was never activated and the zero time is expected:
  // written out in version 1, null in version 2.
  EXPECT_EQ(doc["account"]["activatedAt"], this->DocTime({}));
  EXPECT_EQ(this->raw_.find('\n'), std::string::npos) << "written on one line";
}

// Walks the document's life: nothing before the run, then readable by its own workspace through
// the expiry instant, then gone.
TYPED_TEST_P(PrivacyContract, TheExportCanBeFetchedWithinItsWindowOnly) {
  auto& p = this->privacy();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const PrivacyJob exp = this->Request(a, "export");
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, a.id, exp.id), kNotFound);  // not yet run
  ASSERT_TRUE(this->RunNext().has_value());
  auto bytes = p.PrivacyExportArtifact(this->ctx_, a.id, exp.id);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(base::JsonParse(*bytes).has_value());
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, b.id, exp.id), kNotFound);
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, a.id, "no-such-job"), kNotFound);

  // Sets the clock to the stored expiry itself, 24 hours after the request. Reading there must
  // still give the same bytes, and one microsecond later must fail, so the window includes its
  // end.
  this->clock_.Set(exp.expires_at);
  EXPECT_EQ(p.PrivacyExportArtifact(this->ctx_, a.id, exp.id), bytes) << "the last instant";
  this->clock_.Set(exp.expires_at + std::chrono::microseconds(1));
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, a.id, exp.id), kNotFound);

  // A deletion job has no document.
  const Account c = this->NewAccount("charlie");
  const PrivacyJob del = this->Request(c, "delete");
  // The earlier export has already run, so this deletion is the one job waiting and the one that
  // RunNext takes.
  ASSERT_TRUE(this->RunNext().has_value());
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, c.id, del.id), kNotFound);
}

// Fills two workspaces in the same way, deletes one, then asks every repository about both. The
// second guards against a deletion that reaches too far, which checks on the first alone would not
// show.
TYPED_TEST_P(PrivacyContract, ADeletionLeavesNothingOfTheWorkspace) {
  namespace identity = platform::identity;
  namespace routing = platform::routing;
  namespace webhooks = platform::webhooks;
  Store& s = this->store();
  auto& p = this->privacy();
  auto ids = this->template Need<IdentitySecurityStore>();
  auto oidc = this->template Need<identity::OrganizationOIDCRepository>();
  auto automation = this->template Need<AutomationStore>();
  auto dir = this->template Need<routing::Directory>();
  auto hooks = this->template Need<webhooks::Repository>();
  ASSERT_TRUE(ids && oidc && automation && dir && hooks);

  // Everything a workspace can hold, in itself and in another workspace that must stay whole.
  struct Held {
    Account account;
    IssuedKey key;
    Member member;
    std::string domain_host;
    std::string credential_id;
    std::string endpoint_id;
  };
  // Names, hosts, e-mails, tokens and ids are built from the slug, so the two fills do not collide
  // and expect_state can work out again what to look for.
  auto fill = [&](const std::string& slug) {
    Held h{.account = this->NewAccount(slug, "pro", "owner@" + slug + ".example")};
    const std::string& id = h.account.id;
    const base::Time later = this->Now() + std::chrono::hours(1);
    // Route leases are short: a relay renews them every few seconds.
    const base::Time lease_end = this->Now() + std::chrono::minutes(1);
    this->Claim(h.account, {slug + "-web"});
    h.key = s.IssueKey(id, "ci", "agent", {}).value_or(IssuedKey{});
    EXPECT_SUCCEEDS(s.SetRouteHeaders(id, slug + "-web", "set X-A 1", ""));
    h.domain_host = "www." + slug + ".example";
    EXPECT_SUCCEEDS(s.AddDomain(id, h.domain_host, slug + "-web"));
    h.member = s.ProvisionMember(id, "member@" + slug + ".example", "member").value_or(Member{});
    EXPECT_SUCCEEDS(
        s.PutSession(Session{.token = "session-" + slug, .account_id = id, .expires_at = later}));
    EXPECT_SUCCEEDS(s.AddUsage(id, "2025-03", 10));
    s.AddAudit(id, "owner", "key.create", "k", "", "");
    EXPECT_SUCCEEDS(automation->CreateServiceAccount(id, "robot"));
    // Second factors and tokens hang on a person, not on the workspace, so both the owner and the
    // member get them and the deletion has to follow both identities.
    for (const std::string& person : {h.account.identity_id, h.member.identity_id}) {
      EXPECT_SUCCEEDS(ids->SetTOTP(person, "secret", {}, true, 0));
      EXPECT_SUCCEEDS(ids->IssueIdentityToken(person, identity::kVerifyEmail, later));
    }
    h.credential_id = "credential-" + slug;
    // Belongs to the member, not the owner. Its id is used again at the end, to show that the
    // deletion frees it.
    EXPECT_SUCCEEDS(ids->SavePasskey({.id = h.credential_id,
                                      .identity_id = h.member.identity_id,
                                      .public_key = "k",
                                      .created_at = this->Now()}));
    EXPECT_SUCCEEDS(oidc->SaveOrganizationOIDC({.account_id = id,
                                                .issuer = "https://login.example.com",
                                                .client_id = "c",
                                                .client_secret = "s",
                                                .allowed_domains = {slug + ".example"},
                                                .enabled = true}));
    EXPECT_SUCCEEDS(oidc->PutOIDCCeremony({.state_hash = "state-" + slug,
                                           .account_id = id,
                                           .nonce_hash = "n",
                                           .verifier = "v",
                                           .expires_at = later}));
    EXPECT_SUCCEEDS(dir->Claim({.name = slug + "-web",
                                .relay_id = "relay-1",
                                .internal_url = "http://relay-1.internal",
                                .account_id = id,
                                .session_id = "s1",
                                .expires_at = lease_end},
                               this->Now()));
    // Takes a port from 30000 to 30100 for each workspace. The port is not recorded here;
    // expect_state finds it again by its owner.
    EXPECT_SUCCEEDS(dir->ClaimTCP({.name = slug + "-db",
                                   .relay_id = "relay-1",
                                   .internal_url = "http://relay-1.internal",
                                   .account_id = id,
                                   .session_id = "s1",
                                   .expires_at = lease_end},
                                  30000, 30100, this->Now()));
    // The pattern "key.*" covers the "key.create" event enqueued below, which gives each workspace
    // the one delivery counted later.
    auto endpoint = hooks->CreateWebhookEndpoint(id, "https://hooks.example.com/", {"key.*"});
    h.endpoint_id = endpoint ? endpoint->endpoint.id : "";
    EXPECT_SUCCEEDS(hooks->EnqueueWebhook(id, "event-1", "key.create", "{}"));
    return h;
  };
  const Held gone = fill("acme");
  const Held kept = fill("other");
  // Runs before the deletion is requested, so that a finished document exists for the deletion to
  // remove. Its later absence would otherwise prove nothing.
  const PrivacyJob earlier_export = this->Request(gone.account, "export");
  ASSERT_TRUE(this->RunNext().has_value());
  ASSERT_TRUE(p.PrivacyExportArtifact(this->ctx_, gone.account.id, earlier_export.id));
  this->Request(gone.account, "delete");
  ASSERT_TRUE(this->RunNext().has_value());

  auto expect_state = [&](const Held& h, bool present) {
    const std::string& id = h.account.id;
    const std::string slug = h.account.slug;
    // The clock has not moved since the fill, so the one-minute leases are still running. A route
    // missing here was removed by the deletion and did not just expire.
    const base::Time now = this->Now();
    EXPECT_EQ(s.AccountByID(id).has_value(), present) << slug;
    EXPECT_EQ(s.AccountBySlug(slug).has_value(), present) << slug;
    EXPECT_EQ(s.AccountByEmail("owner@" + slug + ".example").has_value(), present);
    EXPECT_EQ(s.KeysForAccount(id).size(), present ? 1u : 0u);
    EXPECT_EQ(s.AccountByKey(h.key.raw).has_value(), present);
    EXPECT_EQ(s.AccountForName(slug + "-web").has_value(), present);
    EXPECT_EQ(s.NamesForAccount(id).size(), present ? 1u : 0u);
    EXPECT_EQ(s.RoutePolicyByName(slug + "-web").has_value(), present);
    EXPECT_EQ(s.DomainByHost(h.domain_host).has_value(), present);
    EXPECT_EQ(s.MembersForAccount(id).size(), present ? 1u : 0u);
    EXPECT_EQ(s.AuditForAccount(id, 10, 0).empty(), !present);
    EXPECT_EQ(s.UsageForMonth(id, "2025-03"), present ? 10 : 0);
    EXPECT_EQ(automation->ServiceAccountsForAccount(id).size(), present ? 1u : 0u);
    for (const std::string& person : {h.account.identity_id, h.member.identity_id}) {
      EXPECT_EQ(ids->IdentityByID(person).has_value(), present);
      EXPECT_EQ(ids->TOTP(person).has_value(), present);
      // The one session was opened for the workspace and is listed under its owner. So the list is
      // empty for both people once the workspace is deleted, and for the member even while it
      // exists.
      EXPECT_EQ(ids->SessionsForIdentity(person).empty(),
                !present || person != h.account.identity_id);
    }
    EXPECT_EQ(ids->Passkeys(h.member.identity_id)->size(), present ? 1u : 0u);
    EXPECT_EQ(oidc->OrganizationOIDC(id).has_value(), present);
    // The arrow reaches into the result: a lookup that finds nothing still succeeds and holds an
    // empty optional, and that is what is compared.
    EXPECT_EQ(dir->Lookup(slug + "-web", now)->has_value(), present);
    bool port_held = false;
    // Two claims were made from the start of the range, so the scan covers its first two ports,
    // 30000 and 30001. A store that handed out higher ports would fail here for the workspace that
    // stays.
    for (int port = 30000; port <= 30001; ++port) {
      auto lease = dir->LookupTCP(port, now);
      if (lease && *lease && (*lease)->account_id == id) port_held = true;
    }
    EXPECT_EQ(port_held, present);
    EXPECT_EQ(hooks->WebhookEndpoints(id)->size(), present ? 1u : 0u);
    EXPECT_EQ(hooks->WebhookDeliveries(id, 100, 0)->size(), present ? 1u : 0u);
  };
  expect_state(gone, false);
  expect_state(kept, true);
  // expect_state does not cover ceremonies, because consuming one is the way used here to see
  // whether it exists, and that is done once for each workspace.
  EXPECT_FAILS_WITH(oidc->ConsumeOIDCCeremony("state-acme", this->Now()),
                    identity::kInvalidOIDCState);
  // A copy of the deleted workspace's data must not outlive it.
  EXPECT_FAILS_WITH(p.PrivacyExportArtifact(this->ctx_, gone.account.id, earlier_export.id),
                    kNotFound);
  // The only delivery left to claim is the other workspace's.
  auto claimed = hooks->ClaimWebhookDelivery(this->ctx_, this->Now());
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->delivery.account_id, kept.account.id);
  // One delivery was enqueued per workspace. The deleted one's is gone and the other was claimed
  // just above, so nothing is left that is due.
  EXPECT_FAILS_WITH(hooks->ClaimWebhookDelivery(this->ctx_, this->Now()), webhooks::kNoDeliveryDue);
  // The deleted member's credential id can be registered anew.
  EXPECT_SUCCEEDS(ids->SavePasskey({.id = gone.credential_id,
                                    .identity_id = kept.account.identity_id,
                                    .public_key = "k",
                                    .created_at = this->Now()}));
  EXPECT_SUCCEEDS(oidc->ConsumeOIDCCeremony("state-other", this->Now()));
}

// Six workers drain 18 jobs, three for each of six workspaces. The clock stands still, so all the
// jobs share one request time and an export may run before or after its workspace's deletion.
// Either outcome is accepted; what must hold is one attempt per job.
TYPED_TEST_P(PrivacyContract, RacingWorkersRunEachJobOnce) {
  auto& p = this->privacy();
  std::vector<PrivacyJob> jobs;
  for (int i = 0; i < 6; ++i) {
    const Account a = this->NewAccount("acct-" + std::to_string(i));
    jobs.push_back(this->Request(a, "export"));
    jobs.push_back(this->Request(a, "delete"));
    jobs.push_back(this->Request(a, "export"));
  }
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Captures locals by reference, which is sound because the threads are joined before any of
    // those locals goes away.
    threads.emplace_back([&] {
      for (;;) {
        auto r = p.ProcessNextPrivacyJob(this->ctx_, this->Now());
        // Only an empty queue ends a worker. Any other error belongs to a job that was claimed and
        // failed, so it counts as a run. Retries do not add to the count: they fall due a minute
        // later, and the clock does not move.
        if (!r && r.error().Is(kNoPrivacyJob)) return;
        ++runs;
      }
    });
  }
  // The results are read after this point, when no worker can still be changing a job.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), static_cast<int>(jobs.size()));
  for (const PrivacyJob& j : jobs) {
    auto got = p.PrivacyJob(this->ctx_, j.account_id, j.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->attempts, 1);
    // An export that found its workspace deleted failed, for good or until its next run.
    const std::string failed = this->traits().privacy_failure_is_final ? "failed" : "pending";
    EXPECT_TRUE(got->status == "completed" || got->status == failed) << got->status;
  }
}

// A test missing from this list is reported by the framework as an error, so a new test has to be
// added here as well.
REGISTER_TYPED_TEST_SUITE_P(PrivacyContract, RequestsAreStoredPending, JobsRunOnceOldestFirst,
                            DeletionRunsAndLaterJobsFail, FailedRunsAreRetriedOrFailed,
                            TheExportDocument, AnEmptyWorkspaceExportsEmptyLists,
                            TheExportCanBeFetchedWithinItsWindowOnly,
                            ADeletionLeavesNothingOfTheWorkspace, RacingWorkersRunEachJobOnce);

}  // namespace zolmer::account::contract
