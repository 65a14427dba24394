/*
 * Runs the shared privacy contract against the PostgreSQL store, then checks what depends on the
 * database itself: the jsonb form of an export, sealing at rest, takeover of abandoned runs, the
 * stored failure text and the deletion ledger. A test requests a job, moves a fake clock where
 * time matters, runs the next job on its own thread and reads back the job and the rows. The store
 * and the run share that clock, so time limits are tested without waiting. Direct SQL sets up
 * states such as a run whose worker is gone.
 */
#include <gtest/gtest.h>

#include "account/contract/privacy_contract.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "account/sha256.h"
#include "base/json.h"
#include "base/utf8.h"

namespace zolmer::account::contract {
// This has to stand in the namespace that defines the typed suite, because the macro refers to
// names the suite generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, PrivacyContract, ::testing::Types<PgStoreFactory>);
}  // namespace zolmer::account::contract

namespace zolmer::account {
namespace {

using namespace std::chrono_literals;

class PgStorePrivacyTest : public ::testing::Test {
 protected:
  PgStorePrivacyTest()
      : clock_(base::Time::Date(2030, 6, 7, 8, 9, 10)),
        store_(testing::NewTestStore(clock_.AsClock())) {}
  PgStore& s() { return *store_; }
  std::string Query(const std::string& sql, const std::vector<std::string>& params = {}) {
    return testing::SqlText(s(), sql, PgParams(params.begin(), params.end()));
  }
  // ASSERT_TRUE needs a function returning void. It leaves just this helper, so after a failed
  // statement the test goes on with the failure recorded.
  void Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    PgParams p;
    for (const auto& v : params) p.push_back(v);
    auto r = s().pool().Exec(ctx_, sql, p);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  // A refused request is recorded as a failure and yields an empty job, so the caller can go on
  // without reading a value that is not there.
  PrivacyJob Request(const std::string& ws, std::string_view kind) {
    auto job = s().RequestPrivacyJob(ctx_, ws, kind);
    EXPECT_TRUE(job.has_value()) << job.error().message();
    return job.value_or(PrivacyJob{});
  }
  // Runs the next due job on the calling thread, with the fake clock's time as now. When nothing
  // is due the result is the error kNoPrivacyJob, which tests tell apart from a job that failed.
  base::Result<void> RunNext() { return s().ProcessNextPrivacyJob(ctx_, clock_.Now()); }
  PrivacyJob Job(const PrivacyJob& j) {
    auto got = s().PrivacyJob(ctx_, j.account_id, j.id);
    EXPECT_TRUE(got.has_value());
    return got.value_or(PrivacyJob{});
  }
  // A time as the database renders a timestamptz in jsonb.
  static std::string JsonbTime(base::Time t) {
    // Swaps the final Z for a numeric offset: 2030-06-07T08:09:10Z becomes
    // 2030-06-07T08:09:10+00:00.
    std::string text = base::FormatRFC3339Nano(t);
    return text.substr(0, text.size() - 1) + "+00:00";
  }

  base::Context ctx_;
  // Declared before store_ because members are initialised in declaration order and the store is
  // built from this clock.
  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
};

// The document holds every table of the workspace, rendered by the database as jsonb; the sealed
// artifact shows nothing of it.
TEST_F(PgStorePrivacyTest, TheExportIsTheDatabasesJsonbDocument) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  // A second workspace with an audit row of its own. Its id must not turn up anywhere in the first
  // one's export.
  const std::string other = testing::InsertNewWorkspace(s(), "other");
  const base::Time t0 = clock_.Now();
  ASSERT_TRUE(s().ReconcileBillingSubscription(ctx_, {.account_id = ws,
                                                      .provider = "stripe",
                                                      .product = "tunnels",
                                                      .plan = "pro",
                                                      .status = "active"}));
  // The token has a recognisable value so that the raw document can be searched for it at the end.
  ASSERT_TRUE(s().PutSession({.token = "session-token-digest",
                              .id = "session-1",
                              .identity_id = ws,
                              .account_id = ws,
                              .created_at = t0,
                              .last_seen_at = t0,
                              .expires_at = t0 + 1h,
                              .absolute_expires_at = t0 + 2h,
                              .authenticated_at = t0,
                              .ip_address = "203.0.113.9",
                              .user_agent = "curl/8"}));
  // Two rows that differ in id and expiry. By the time of the export, 08:10:10, "live" has until
  // 09:09:10 while "gone" ended at 08:09:09.
  for (const auto& [id, expires] : {std::pair{"live", t0 + 1h}, std::pair{"gone", t0 - 1s}}) {
    ASSERT_TRUE(s().StoreInspectorMetadata(ctx_, {.id = id,
                                                  .account_id = ws,
                                                  .name = "web",
                                                  .route = "web",
                                                  .host = "web.example",
                                                  .method = "GET",
                                                  .path = "/a",
                                                  .remote_ip = "198.51.100.1",
                                                  .at = t0 - 1min,
                                                  .expires_at = expires,
                                                  .status = 200,
                                                  .duration = 12ms}));
  }
  // The mailbox below is created by this service account and by no identity, so the export must
  // show one creator id filled and the other null.
  auto robot = s().CreateServiceAccount(ws, "robot");
  ASSERT_TRUE(robot.has_value());
  Exec(
      "INSERT INTO mailboxes (id, account_id, creator_service_account_id, local_part, domain, "
      "address, created_at, expires_at) VALUES ('mb1', $1, $4, 'inbox-one', 'mail.example', "
      "'inbox-one@mail.example', $2, $3)",
      {ws, base::FormatRFC3339Nano(t0), base::FormatRFC3339Nano(t0 + 1h), robot->id});
  Exec(
      "INSERT INTO mail_messages (id, mailbox_id, account_id, envelope_recipient, subject, "
      "text_body, size_bytes, received_at, expires_at) VALUES ('m1', 'mb1', $1, "
      "'inbox-one@mail.example', 'Your code', 'code 123456', 42, $2, $3)",
      {ws, base::FormatRFC3339Nano(t0), base::FormatRFC3339Nano(t0 + 1h)});
  s().AddAudit(ws, "ada", "key.create", "k1", "", "");
  // The C++ escape leaves the bytea literal \x00ff10, three bytes, which the export shows as the
  // hex text 00ff10. The leading zero byte must survive.
  Exec(
      "INSERT INTO audit_chain_anchors (account_id, through_id, root_hash) "
      "VALUES ($1, 0, '\\x00ff10')",
      {ws});
  s().AddAudit(other, "them", "key.create", "x", "", "");
  // Separates the export time from t0, which the rows carry, so a document that mixed the two up
  // would fail the exportedAt check.
  clock_.Advance(1min);

  const PrivacyJob job = Request(ws, "export");
  ASSERT_TRUE(RunNext().has_value());
  auto raw = s().PrivacyExportArtifact(ctx_, ws, job.id);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  auto doc = base::JsonParse(*raw);
  ASSERT_TRUE(doc.has_value()) << *raw;

  auto account = s().AccountByID(ws);
  ASSERT_TRUE(account.has_value());
  // jsonb writes shorter keys first, a blank after every colon and comma, and the effective plan.
  const std::string email = account->email.empty() ? "null" : "\"" + account->email + "\"";
  // Compared in the raw text because parsing would lose the spacing that marks the database's own
  // rendering.
  EXPECT_NE(raw->find("\"account\": {\"id\": \"" + ws +
                      "\", \"plan\": \"pro\", \"slug\": \"acme\", \"email\": " + email +
                      ", \"createdAt\": \"" + JsonbTime(account->created_at) +
                      "\", \"suspended\": false, "),
            std::string::npos)
      << *raw;
  // "keys" has four letters and "audit" five, so they come first in that order. The list is empty
  // because key.create above is just an audit entry; no key was made.
  EXPECT_TRUE(raw->starts_with("{\"keys\": [], \"audit\": [{")) << raw->substr(0, 80);
  EXPECT_NE(raw->find("\"exportedAt\": \"" + JsonbTime(clock_.Now()) + "\""), std::string::npos);
  EXPECT_EQ((*doc)["schemaVersion"], 2);
  // Pins the number of top-level members, so adding or dropping a section of the export has to be
  // reflected here.
  EXPECT_EQ(doc->size(), 15u);

  const auto& sessions = (*doc)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  // The whole object is compared, so an extra field, such as the identity or the absolute expiry,
  // would fail as surely as a wrong value.
  EXPECT_EQ(sessions[0], base::Json::parse(R"({"id":"session-1","createdAt":")" + JsonbTime(t0) +
                                           R"(","lastSeenAt":")" + JsonbTime(t0) +
                                           R"(","expiresAt":")" + JsonbTime(t0 + 1h) +
                                           R"(","ipAddress":"203.0.113.9","userAgent":"curl/8"})"));
  const auto& subs = (*doc)["subscriptions"];
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].size(), 12u) << "every column of the row";
  EXPECT_EQ(subs[0]["plan_id"], "pro");
  EXPECT_EQ(subs[0]["status"], "active");
  EXPECT_TRUE(subs[0]["grace_until"].is_null());
  const auto& inspected = (*doc)["inspectorMetadata"];
  ASSERT_EQ(inspected.size(), 1u) << "expired metadata is left out";
  EXPECT_EQ(inspected[0]["id"], "live");
  EXPECT_EQ(inspected[0]["durationMs"], 12);
  EXPECT_EQ(inspected[0]["websocket"], false);
  EXPECT_EQ(inspected[0].size(), 13u);
  ASSERT_EQ((*doc)["mailboxes"].size(), 1u);
  EXPECT_EQ((*doc)["mailboxes"][0]["address"], "inbox-one@mail.example");
  EXPECT_EQ((*doc)["mailboxes"][0]["creatorServiceAccountId"], robot->id);
  EXPECT_TRUE((*doc)["mailboxes"][0]["creatorIdentityId"].is_null());
  EXPECT_TRUE((*doc)["mailboxes"][0]["deletedAt"].is_null());
  EXPECT_EQ((*doc)["mailboxes"][0].size(), 9u);
  ASSERT_EQ((*doc)["mailMessages"].size(), 1u);
  EXPECT_EQ((*doc)["mailMessages"][0]["textBody"], "code 123456");
  EXPECT_EQ((*doc)["mailMessages"][0]["hasHtml"], false);
  EXPECT_EQ((*doc)["mailMessages"][0].size(), 11u);
  EXPECT_EQ((*doc)["auditAnchor"], "00ff10");
  // The reconciliation's row, then the key's, chained.
  const auto& audit = (*doc)["audit"];
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "billing.reconcile");
  EXPECT_EQ(audit[1]["action"], "key.create");
  // The second entry carries the hash of the first, so the exported rows can be checked as a
  // chain.
  EXPECT_EQ(audit[1]["prevHash"], audit[0]["eventHash"]);
  EXPECT_EQ(audit[1]["eventHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(raw->find("session-token-digest"), std::string::npos);
  EXPECT_EQ(raw->find(other), std::string::npos);

  // At rest the document is sealed under its job.
  const std::string stored = Query("SELECT artifact FROM privacy_jobs WHERE id = $1", {job.id});
  EXPECT_TRUE(stored.starts_with("enc:")) << stored.substr(0, 20);
  EXPECT_EQ(stored.find("inbox-one"), std::string::npos);
  // The job id is part of the context given to Decrypt. Under another job's context the same
  // stored text does not open, so an artifact copied to a different row stays unreadable.
  auto opened = s().secrets().Decrypt(stored, "privacy-export:" + job.id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, *raw);
  EXPECT_FALSE(s().secrets().Decrypt(stored, "privacy-export:another-job").has_value());
}

// A run whose worker died is taken again once it started more than 30 minutes ago.
TEST_F(PgStorePrivacyTest, AnAbandonedRunIsTakenAgainAfterThirtyMinutes) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const PrivacyJob job = Request(ws, "export");
  // Puts the row in the state a dead worker leaves: running, one attempt counted, started now, and
  // nobody working on it.
  Exec("UPDATE privacy_jobs SET status = 'running', attempts = 1, started_at = $2 WHERE id = $1",
       {job.id, base::FormatRFC3339Nano(clock_.Now())});
  // 29 minutes is still inside the limit, so nothing is due. Two more make 31 and the job is
  // taken.
  clock_.Advance(29min);
  EXPECT_TRUE(RunNext().error().Is(kNoPrivacyJob));
  clock_.Advance(2min);
  ASSERT_TRUE(RunNext().has_value());
  const PrivacyJob done = Job(job);
  EXPECT_EQ(done.status, "completed");
  // One attempt was written by hand above and the takeover adds the second.
  EXPECT_EQ(done.attempts, 2);
  // Finishing clears the start time. PostgreSQL gives a true boolean as the text "t".
  EXPECT_EQ(Query("SELECT started_at IS NULL FROM privacy_jobs WHERE id = $1", {job.id}), "t");
}

// A run abandoned on its last attempt is not taken again: the job fails and nothing of it runs.
TEST_F(PgStorePrivacyTest, ARunAbandonedOnItsLastAttemptFails) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const PrivacyJob job = Request(ws, "delete");
  // Five attempts is the limit, so this run has no successor even though its start will be old
  // enough for a takeover.
  Exec("UPDATE privacy_jobs SET status = 'running', attempts = 5, started_at = $2 WHERE id = $1",
       {job.id, base::FormatRFC3339Nano(clock_.Now())});
  clock_.Advance(31min);
  auto run = RunNext();
  ASSERT_FALSE(run.has_value());
  // The caller gets a real failure to report, not the answer for an empty queue.
  EXPECT_FALSE(run.error().Is(kNoPrivacyJob));
  EXPECT_EQ(run.error().message(),
            "privacy job " + job.id + " attempt 5: the run was abandoned on its last attempt");
  const PrivacyJob failed = Job(job);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.attempts, 5);
  // The job row keeps the bare cause; the prefix with job id and attempt belongs to the returned
  // error alone.
  EXPECT_EQ(failed.error, "the run was abandoned on its last attempt");
  EXPECT_EQ(Query("SELECT count(*) FROM accounts WHERE id = $1", {ws}), "1");
  // A failed job is final: another 31 minutes do not make it due again.
  clock_.Advance(31min);
  EXPECT_TRUE(RunNext().error().Is(kNoPrivacyJob));
}

// A long failure is kept as its first 500 bytes, cut where a character ends, so the update that
// records it is never refused for invalid UTF-8 and the job does not hang in "running".
TEST_F(PgStorePrivacyTest, AFailureTextIsCutAtACharacterBoundary) {
  const std::string euros = "repeat('€', 200)";  // three bytes each
  // The euro texts are shifted by 0, 1 and 2 bytes, so byte 500 falls at a different place within
  // a character each time, whatever text precedes the message. Taken alone, they keep 498, 1 + 498
  // = 499 and 2 + 498 = 500 bytes, while the plain x text keeps 500.
  for (const std::string& message :
       {std::string("repeat('x', 600)"), euros, "'a' || " + euros, "'ab' || " + euros}) {
    SCOPED_TRACE(message);
    // Makes the deletion fail inside the database with a chosen text. The message is an argument
    // to the '%' format, and OR REPLACE lets the next round install its own.
    Exec(
        "CREATE OR REPLACE FUNCTION refuse_tombstone() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN RAISE EXCEPTION '%', " +
        message + "; END $$");
    Exec(
        "CREATE OR REPLACE TRIGGER refuse_tombstone BEFORE INSERT ON privacy_deletion_ledger "
        "FOR EACH ROW EXECUTE FUNCTION refuse_tombstone()");
    // The SQL expressions are 16, 18, 25 and 26 bytes long, which gives each round its own
    // workspace name.
    const std::string ws = testing::InsertNewWorkspace(s(), "ws-" + std::to_string(message.size()));
    const PrivacyJob job = Request(ws, "delete");
    auto run = RunNext();
    ASSERT_FALSE(run.has_value());
    const std::string prefix = "privacy job " + job.id + " attempt 1: ";
    // The prefix also proves that this round's job ran, not one left pending by an earlier round.
    ASSERT_TRUE(run.error().message().starts_with(prefix)) << run.error().message();
    const std::string cause = run.error().message().substr(prefix.size());
    // Without more than 500 bytes there would be nothing to cut and the checks below would prove
    // little.
    ASSERT_GT(cause.size(), 500u);

    const PrivacyJob failed = Job(job);
    // A failure on the first attempt puts the job back to pending; it does not end it.
    EXPECT_EQ(failed.status, "pending");
    EXPECT_EQ(failed.error, base::CutUTF8(cause, 500));
    EXPECT_TRUE(base::ValidUTF8(failed.error));
    // Stepping back to the end of a three-byte character drops at most two bytes, so 498 is the
    // least that can remain.
    EXPECT_GE(failed.error.size(), 498u);
    EXPECT_EQ(Query("SELECT count(*) FROM accounts WHERE id = $1", {ws}), "1")
        << "the failed run changed nothing";
  }
}

// The tombstone names the workspace only in sealed form; the people of the workspace who belong
// elsewhere stay.
TEST_F(PgStorePrivacyTest, ADeletionLeavesASealedTombstone) {
  auto owner = s().CreateAccount("ada@example.com", "acme", "free");
  ASSERT_TRUE(owner.has_value());
  auto elsewhere = s().CreateAccount("bob@example.com", "bobs", "free");
  ASSERT_TRUE(elsewhere.has_value());
  // Bob owns his own workspace and is a member of ada's as well.
  Exec(
      "INSERT INTO members (id, account_id, email, role, status, created_at, identity_id) "
      "VALUES ('member-bob', $1, 'bob.member@example.com', 'member', 'active', now(), $2)",
      {owner->id, elsewhere->identity_id});
  Exec("INSERT INTO account_identities (account_id, identity_id, role) VALUES ($1, $2, 'member')",
       {owner->id, elsewhere->identity_id});
  // Cy belongs to this workspace alone, so the deletion must take this identity too, unlike bob's.
  auto only_here = s().ProvisionMember(owner->id, "cy@example.com", "member");
  ASSERT_TRUE(only_here.has_value());

  const PrivacyJob job = Request(owner->id, "delete");
  // Makes the completion time differ from the request time, so the record's times show which of
  // the two was used.
  clock_.Advance(1s);
  ASSERT_TRUE(RunNext().has_value());
  const base::Time done = clock_.Now();
  EXPECT_TRUE(s().IdentityByID(elsewhere->identity_id).has_value()) << "bob owns another workspace";
  EXPECT_TRUE(s().AccountByID(elsewhere->id).has_value());
  EXPECT_FALSE(s().IdentityByID(only_here->identity_id).has_value());
  EXPECT_FALSE(s().IdentityByID(owner->identity_id).has_value());

  auto records = s().PrivacyDeletionRecords(ctx_, {});
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const PrivacyDeletionRecord& r = (*records)[0];
  EXPECT_EQ(r.job_id, job.id);
  // The fingerprint is the SHA-256 of the account id, 64 hex digits in the record but 32 raw bytes
  // in the table, as the length query below confirms.
  EXPECT_EQ(r.account_fingerprint, Sha256Hex(owner->id));
  EXPECT_EQ(r.completed_at, done);
  EXPECT_EQ(r.expires_at, done + std::chrono::hours(24 * 400));
  EXPECT_TRUE(r.encrypted_account_id.starts_with("enc:"));
  EXPECT_EQ(r.encrypted_account_id.find(owner->id), std::string::npos);
  EXPECT_EQ(s().OpenPrivacyDeletionRecord(r), owner->id);
  EXPECT_EQ(Query("SELECT length(account_fingerprint) FROM privacy_deletion_ledger"), "32");
  // Strictly after the given time.
  EXPECT_EQ(s().PrivacyDeletionRecords(ctx_, done)->size(), 0u);
  // A microsecond is the smallest step a timestamptz holds, so this is the nearest earlier time
  // that still lets the record through.
  EXPECT_EQ(s().PrivacyDeletionRecords(ctx_, done - 1us)->size(), 1u);

  // Reapplied on its own, the tombstone finds the workspace gone and keeps its own times.
  PrivacyDeletionRecord carried = r;
  // One day in place of the 400 the store set itself, so the ledger shows whether the carried
  // expiry was kept.
  carried.expires_at = done + 24h;
  EXPECT_EQ(s().ReapplyPrivacyDeletion(ctx_, carried), false);
  EXPECT_EQ(s().PrivacyDeletionRecords(ctx_, {})->at(0).expires_at, done + 24h);
  // An unsealed id is refused by the store itself, whatever its caller checked.
  PrivacyDeletionRecord plain = r;
  // A fresh job id and a fingerprint that matches leave the unsealed id as the reason for refusal.
  // It names bob's live workspace, which would be gone had the record been applied.
  plain.job_id = "plain";
  plain.encrypted_account_id = elsewhere->id;
  plain.account_fingerprint = Sha256Hex(elsewhere->id);
  EXPECT_FALSE(s().ReapplyPrivacyDeletion(ctx_, plain).has_value());
  EXPECT_TRUE(s().AccountByID(elsewhere->id).has_value());
}

// One deletion is open per workspace; after a failed one another may be requested.
TEST_F(PgStorePrivacyTest, ADeletionMayBeRequestedAgainAfterAFailure) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const PrivacyJob first = Request(ws, "delete");
  auto second = s().RequestPrivacyJob(ctx_, ws, "delete");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(PgSqlState(second.error()), kPgUniqueViolation);
  // Closes the first deletion by hand. The uniqueness rule counts open deletions, so a failed one
  // no longer blocks a new request.
  Exec("UPDATE privacy_jobs SET status = 'failed' WHERE id = $1", {first.id});
  const PrivacyJob again = Request(ws, "delete");
  EXPECT_NE(again.id, first.id);
}

}  // namespace
}  // namespace zolmer::account
