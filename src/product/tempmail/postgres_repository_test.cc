/*
 * Runs the PostgreSQL repository against real databases, first through a contract suite typed on a
 * factory, then through tests of what this store adds: schema checks at opening, session settings,
 * row locks, cascades and concurrent quotas. Tests reach the database two ways: through the
 * repository's pool, and through short-lived direct connections to the same URL that plant rows
 * and count what is really stored. The clock is an argument of the repository's calls, so expiry
 * is tested by passing later times, not by waiting. Workspaces have to exist before mailboxes, and
 * mailboxes before messages.
 */
#include "product/tempmail/postgres_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/migrations.h"
#include "account/pgconn.h"
#include "product/tempmail/contract/repository_contract.h"
#include "support/pg_test_db.h"

namespace zolmer::product::tempmail {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;

// The two minutes start at the call, so each database operation gets a fresh deadline rather than
// sharing one across a whole test.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(2)); }

// A failed open is recorded as a non-fatal failure and returned as nullptr, so callers must check
// the pointer before using it.
std::unique_ptr<account::PgConn> Connect(const std::string& url) {
  account::PgConnConfig config;
  config.dsn = url;
  auto conn = account::PgConn::Open(Ctx(), config);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// Runs on its own connection outside any explicit transaction, so the change is committed and
// visible to the repository's pool on return. The ASSERTs leave only this helper: after a failure
// the calling test still goes on.
void Exec(const std::string& url, const std::string& sql, const account::PgParams& params = {}) {
  auto conn = Connect(url);
  ASSERT_NE(conn, nullptr);
  auto r = conn->Exec(Ctx(), sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

// Returns -1 when the connection or the query fails, when there is not exactly one row, or when
// the value does not read as an integer. A count is never negative, so -1 cannot pass for a real
// one.
std::int64_t QueryInt(const std::string& url, const std::string& sql,
                      const account::PgParams& params = {}) {
  auto conn = Connect(url);
  if (!conn) return -1;
  auto r = conn->Exec(Ctx(), sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  if (!r || r->Size() != 1) return -1;
  return r->Int(0, 0).value_or(-1);
}

// A workspace with its owner identity "idn_<id>" as a member (made once); the id is
// "acct_<name>".
std::string MakeWorkspace(const std::string& url, std::string_view name) {
  // "alpha" gives the workspace "acct_alpha" and the identity "idn_acct_alpha". Box() builds its
  // creator by the same rule, so the two must change together.
  const std::string id = "acct_" + std::string(name), identity = "idn_" + id;
  auto conn = Connect(url);
  if (!conn) return id;
  // The account names the identity and the membership names both, so the rows go in from the
  // referenced to the referring. ON CONFLICT DO NOTHING lets a second call with the same name pass
  // and return the same id.
  for (auto [sql, params] : std::vector<std::pair<std::string, account::PgParams>>{
           {"INSERT INTO identities (id, email) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            {identity, identity + "@example.com"}},
           {"INSERT INTO accounts (id, email, slug, plan, created_at, identity_id) "
            "VALUES ($1, $2, $1, 'free', now(), $3) ON CONFLICT DO NOTHING",
            {id, identity + "@example.com", identity}},
           {"INSERT INTO account_identities (account_id, identity_id, role) "
            "VALUES ($1, $2, 'owner') ON CONFLICT DO NOTHING",
            {id, identity}}}) {
    auto r = conn->Exec(Ctx(), sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  return id;
}

// Turns the unique_ptr into a shared_ptr, the form in which the contract factory hands out
// repositories. On failure it records the error and returns nullptr, which callers have to check.
std::shared_ptr<PostgresRepository> Open(const std::string& url) {
  auto repo = NewPostgresRepository(Ctx(), url);
  EXPECT_TRUE(repo.has_value()) << repo.error().message();
  return repo ? std::shared_ptr<PostgresRepository>(std::move(*repo)) : nullptr;
}

}  // namespace

namespace contract {
namespace {

// Each case gets a database of its own, cloned from the migrated template.
struct PostgresRepositoryFactory {
  static constexpr RepositoryTraits kTraits{.address_before_quota = false,
                                            .expire_smallest_ids_first = false,
                                            .messages_of_inactive_mailbox_fail = false,
                                            .receipt_outside_workspace_expired = false};
  // New() and Workspace() are both static, so the URL of the newest database passes between them
  // through this function-local static. Calling New() again redirects later Workspace() calls to
  // the new database.
  static std::string& Url() {
    static std::string url;
    return url;
  }
  static std::shared_ptr<Repository> New() {
    auto url = testing::PgTestDatabase();
    EXPECT_TRUE(url.has_value()) << url.error().message();
    Url() = url.value_or("");
    return Open(Url());
  }
  // The repository argument is ignored: the workspace is written over a direct connection to the
  // database of the last New().
  static std::string Workspace(Repository&, std::string_view name) {
    return MakeWorkspace(Url(), name);
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RepositoryContract,
                               ::testing::Types<PostgresRepositoryFactory>);

}  // namespace contract

namespace {

// Gives a test its own database, with repo_ and the direct helpers both pointed at url_. A fatal
// failure in SetUp keeps the test body from running, so bodies may use repo_ without a null check.
class PostgresRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::PgTestDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    repo_ = Open(url_);
    ASSERT_NE(repo_, nullptr);
  }

  // Times are offsets from one starting instant. A mailbox that lives five minutes is made to fall
  // due by passing T(minutes(5)) as now.
  base::Time T(base::Duration d = {}) const { return contract::ContractStart() + d; }

  // Only builds the value; nothing is stored. The creator is the owner that MakeWorkspace()
  // inserted, so the box is accepted as it stands, and tests spoil one field at a time to provoke
  // a refusal.
  Mailbox Box(const std::string& account, const std::string& id, const std::string& local,
              base::Duration life = hours(24)) {
    Mailbox m;
    m.id = id;
    m.account_id = account;
    m.creator_identity_id = "idn_" + account;
    m.local_part = local;
    m.domain = "mail.example.com";
    m.address = local + "@mail.example.com";
    m.visibility = std::string(kVisibilityWorkspace);
    m.status = std::string(kStatusActive);
    m.created_at = T();
    m.expires_at = T(life);
    return m;
  }
  // Workspace, recipient and expiry are copied from the box so that the receipt matches its
  // mailbox. The default size of 100 bytes keeps storage sums simple: a limit of 1500 bytes holds
  // 15 messages.
  Message Msg(const Mailbox& box, const std::string& id, base::Time at, std::int64_t size = 100) {
    Message m;
    m.id = id;
    m.mailbox_id = box.id;
    m.account_id = box.account_id;
    m.envelope_sender = "sender@example.org";
    m.envelope_recipient = box.address;
    m.subject = "Your code";
    m.text_body = "Use 123456";
    m.has_html = true;
    m.attachment_count = 2;
    m.size_bytes = size;
    m.received_at = at;
    m.expires_at = box.expires_at;
    return m;
  }
  // Hands back the value passed in, not the stored row. The default limit of 1000 is far above the
  // 101 mailboxes of the largest test here, so the mailbox quota does not interfere.
  Mailbox Create(const Mailbox& m, std::int64_t limit = 1000) {
    auto r = repo_->CreateMailbox(Ctx(), m, limit, T());
    EXPECT_TRUE(r.has_value()) << m.id << ": " << r.error().message();
    return m;
  }
  std::int64_t Count(const std::string& sql, const account::PgParams& params = {}) {
    return QueryInt(url_, sql, params);
  }

  std::string url_;
  std::shared_ptr<PostgresRepository> repo_;
};

TEST(PostgresRepositoryOpenTest, RefusesADatabaseWithoutTheMailTablesAndLeavesNoConnection) {
  auto url = testing::PgEmptyDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto all = account::LoadMigrations();
  ASSERT_TRUE(all.has_value());
  std::vector<account::Migration> before_mail;
  // Keeps the migrations that come before the mail one and stops there, so later ones are left out
  // as well. This relies on LoadMigrations() returning them in order.
  for (const auto& m : *all) {
    if (m.name != "temporary_mail") before_mail.push_back(m);
    if (m.name == "temporary_mail") break;
  }
  // Eleven earlier migrations make the mail migration the twelfth, which is the number the error
  // message below must name.
  ASSERT_EQ(before_mail.size(), 11u);
  ASSERT_TRUE(account::MigratePgWith(Ctx(), *url, before_mail).has_value());

  auto repo = NewPostgresRepository(Ctx(), *url);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().message(), "temporary mail: database migration 0012 is not applied");
  // The pool was closed: no backend of the repository is left once the server has seen the
  // connection go.
  const std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'zolmer-temporary-mail'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int64_t left = QueryInt(*url, sql);
  // A closed client connection disappears from pg_stat_activity a little later, so the count is
  // polled every 20 ms for up to 10 s. A failed query gives -1, which also keeps the loop going
  // and fails the check at the end.
  while (left != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = QueryInt(*url, sql);
  }
  EXPECT_EQ(left, 0);

  // With the migration applied the same database opens, and the session carries the settings.
  ASSERT_TRUE(account::MigratePg(Ctx(), *url).has_value());
  auto opened = Open(*url);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->Ping(Ctx()).has_value());
  // Opening and pinging follow one another, so a single pooled connection serves both and the pool
  // has no cause to open a second.
  EXPECT_EQ(QueryInt(*url,
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "application_name = 'zolmer-temporary-mail'"),
            1);
  opened->Close();
  // After Close() a call must come back with the pool's own kClosed error, which callers can tell
  // apart from a database failure.
  auto closed = opened->Ping(Ctx());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(account::PgPool::kClosed));
}

TEST(PostgresRepositoryOpenTest, SessionSettings) {
  auto url = testing::PgTestDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  const auto config = PostgresRepositoryPoolConfig(*url);
  EXPECT_EQ(config.max_conns, 10);
  EXPECT_EQ(config.min_conns, 1);
  auto pool = account::PgPool::New(config);
  ASSERT_TRUE(pool.has_value());
  // The values are read back from the server, which shows that they reached the session and not
  // just the config struct. PostgreSQL prints a timeout in the largest unit that fits, hence "15s"
  // and not 15000.
  auto rows = (*pool)->Exec(Ctx(),
                            "SELECT current_setting('application_name'), "
                            "current_setting('statement_timeout'), "
                            "current_setting('lock_timeout')");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->Str(0, 0), "zolmer-temporary-mail");
  EXPECT_EQ(rows->Str(0, 1), "15s");
  EXPECT_EQ(rows->Str(0, 2), "5s");
  (*pool)->Close();
}

TEST(PostgresRepositoryOpenTest, BadConnectionStrings) {
  // "%zz" is not a valid percent escape, so this URL is malformed in itself, whereas the next one
  // is well formed but names a database that does not exist.
  auto bad = NewPostgresRepository(Ctx(), "postgres://%zz@127.0.0.1:1/none");
  EXPECT_FALSE(bad.has_value());
  auto server = testing::PgTestServer();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto missing = NewPostgresRepository(Ctx(), server->Url("no_such_database"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("no_such_database"), std::string::npos)
      << missing.error().message();
}

TEST_F(PostgresRepositoryTest, WorkspaceAndCreatorAreExamined) {
  const auto a = MakeWorkspace(url_, "alpha"), b = MakeWorkspace(url_, "beta");
  auto box = Create(Box(a, "mbx_1", "first-box"));
  ASSERT_TRUE(repo_->StoreMessage(Ctx(), Msg(box, "msg_1", T()), {10, 1000, 10000}).has_value());

  struct Case {
    std::string name;
    Mailbox box;
    // A reference, so an entry must name an error object that outlives the table.
    const base::Error& want;
  };
  Mailbox unknown = Box("acct_none", "mbx_u", "unknown-box");
  Mailbox stranger = Box(a, "mbx_s", "stranger-box");
  // This identity exists and owns "acct_beta", so the refusal must come from its lack of
  // membership in alpha, not from an unknown identity.
  stranger.creator_identity_id = "idn_" + b;  // a member of another workspace
  Mailbox foreign_service = Box(a, "mbx_f", "foreign-service");
  // A mailbox has exactly one kind of creator, so the identity is cleared before the service
  // account is set; with both set, the schema's check would refuse the row.
  foreign_service.creator_identity_id.clear();
  foreign_service.creator_service_account_id = "sa_beta";
  Exec(url_, "INSERT INTO service_accounts (id, account_id, name) VALUES ('sa_beta', $1, 'ci')",
       {b});
  Exec(url_, "INSERT INTO service_accounts (id, account_id, name) VALUES ('sa_alpha', $1, 'ci')",
       {a});
  const std::vector<Case> cases = {
      {"unknown workspace", unknown, kMailboxNotFound},
      {"creator of another workspace", stranger, kMailAccessDenied},
      {"service account of another workspace", foreign_service, kMailAccessDenied}};
  for (const auto& c : cases) {
    auto r = repo_->CreateMailbox(Ctx(), c.box, 100, T());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().message();
    // A refusal must leave no row behind: the address still finds nothing.
    EXPECT_FALSE(repo_->MailboxByAddress(Ctx(), c.box.address, T()).has_value()) << c.name;
  }
  // Keeps the id and address of the refused box and changes only the creator. Success therefore
  // also shows that the refusal reserved neither.
  Mailbox api = foreign_service;
  api.creator_service_account_id = "sa_alpha";
  auto api_created = repo_->CreateMailbox(Ctx(), api, 100, T());
  ASSERT_TRUE(api_created.has_value()) << api_created.error().message();
  auto read = repo_->Mailbox(Ctx(), a, api.id);
  ASSERT_TRUE(read.has_value());
  // The creator that was not given reads back as an empty string, and a deletion that has not
  // happened as the zero time.
  EXPECT_EQ(read->creator_identity_id, "");
  EXPECT_EQ(read->creator_service_account_id, "sa_alpha");
  EXPECT_TRUE(read->deleted_at.IsZero());
  EXPECT_FALSE(read->deliverable);

  // Neither creator, or both: the schema's own check, returned as the database's error.
  Mailbox nobody = Box(a, "mbx_n", "nobody-box");
  nobody.creator_identity_id.clear();
  auto none = repo_->CreateMailbox(Ctx(), nobody, 100, T());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(account::PgSqlState(none.error()), account::kPgCheckViolation);

  // A receipt for a mailbox of an unknown workspace.
  Message lost = Msg(box, "msg_lost", T());
  // Only the workspace changes; mailbox_id still names a real box. A mailbox id alone must not be
  // enough to store a message.
  lost.account_id = "acct_none";
  auto r = repo_->StoreMessage(Ctx(), lost, {10, 1000, 10000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kMailboxNotFound)) << r.error().message();

  // The workspace is suspended after the mailbox was made: receipts and creations are refused,
  // reads go on.
  Exec(url_, "UPDATE accounts SET suspended = true WHERE id = $1", {a});
  // A new id and one stored message against a limit of ten rule out a duplicate or a quota as the
  // cause, leaving the suspension.
  auto refused = repo_->StoreMessage(Ctx(), Msg(box, "msg_2", T(minutes(1))), {10, 1000, 10000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kMailAccessDenied)) << refused.error().message();
  auto create = repo_->CreateMailbox(Ctx(), Box(a, "mbx_2", "second-box"), 100, T());
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(create.error().Is(kMailAccessDenied)) << create.error().message();
  auto list = repo_->Messages(Ctx(), a, box.id, T(minutes(2)), 0);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // Compares whole values against a freshly built message, so a field lost or altered on its way
  // through the database fails here.
  EXPECT_EQ((*list)[0], Msg(box, "msg_1", T()));
  EXPECT_EQ(Count("SELECT count(*) FROM mail_messages"), 1);
}

TEST_F(PostgresRepositoryTest, InsertErrorsAreWrappedWithTheirCause) {
  const auto a = MakeWorkspace(url_, "alpha");
  auto box = Create(Box(a, "mbx_1", "first-box"));
  ASSERT_TRUE(repo_->StoreMessage(Ctx(), Msg(box, "msg_1", T()), {10, 1000, 10000}).has_value());
  // Reuses the id "msg_1" with a later time, so the primary failure is the duplicate id. The
  // wrapped error must keep its SQLSTATE, because callers tell causes apart by the code and not by
  // the text.
  auto again = repo_->StoreMessage(Ctx(), Msg(box, "msg_1", T(minutes(1))), {10, 1000, 10000});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("store temporary-mail message: "))
      << again.error().message();
  EXPECT_EQ(account::PgSqlState(again.error()), account::kPgUniqueViolation);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_messages"), 1);
}

TEST_F(PostgresRepositoryTest, ListsStopAtOneHundred) {
  const auto a = MakeWorkspace(url_, "alpha");
  // With the hundred boxes of the loop this makes 101, one more than a list may return. It is the
  // oldest, so it is the one left out.
  auto box = Create(Box(a, "mbx_000", "box-000"));
  for (int i = 1; i <= 100; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", i);
    Mailbox m = Box(a, std::string("mbx_") + id, std::string("box-") + id);
    // PostgreSQL stores timestamps to the microsecond, so steps of one microsecond still give a
    // definite newest-first order, with number 100 in front.
    m.created_at = T(microseconds(i));
    Create(m);
    // A hundred messages of 100 bytes come to 10,000 bytes, well below the 1,048,576 allowed here,
    // and the count stays below 1000, so no quota cuts the loop short.
    ASSERT_TRUE(repo_
                    ->StoreMessage(Ctx(), Msg(box, std::string("msg_") + id, T(microseconds(i))),
                                   {1000, 1000, 1 << 20})
                    .has_value());
  }
  // Zero, negative and too large limits all end up as 100. The checks after the loop show that 100
  // and 3, which are in range, are taken as given.
  for (int limit : {0, -1, 101, 500}) {
    auto boxes = repo_->Mailboxes(Ctx(), a, limit);
    ASSERT_TRUE(boxes.has_value());
    EXPECT_EQ(boxes->size(), 100u) << limit;
    EXPECT_EQ(boxes->front().id, "mbx_100");
    auto msgs = repo_->Messages(Ctx(), a, box.id, T(minutes(1)), limit);
    ASSERT_TRUE(msgs.has_value());
    EXPECT_EQ(msgs->size(), 100u) << limit;
    EXPECT_EQ(msgs->front().id, "msg_100");
  }
  EXPECT_EQ(repo_->Mailboxes(Ctx(), a, 100).value_or(std::vector<Mailbox>{}).size(), 100u);
  EXPECT_EQ(repo_->Mailboxes(Ctx(), a, 3).value_or(std::vector<Mailbox>{}).size(), 3u);
}

TEST_F(PostgresRepositoryTest, ExpireSkipsMailboxesAnotherTransactionHolds) {
  const auto a = MakeWorkspace(url_, "alpha");
  // The boxes live one, two and three minutes, so at T(hours(1)) all three are due and only the
  // lock decides which are swept.
  for (int i = 1; i <= 3; ++i) {
    Create(Box(a, "mbx_" + std::to_string(i), "due-box-" + std::to_string(i), minutes(i)));
  }
  // The lock needs a session of its own that stays open across the sweeps; Exec() would drop its
  // connection, and the lock with it, on return.
  auto holder = Connect(url_);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->Exec(Ctx(), "BEGIN").has_value());
  ASSERT_TRUE(
      holder->Exec(Ctx(), "SELECT id FROM mailboxes WHERE id = 'mbx_1' FOR UPDATE").has_value());
  // The sweep neither waits for the held row nor takes it.
  EXPECT_EQ(repo_->Expire(Ctx(), T(hours(1)), 0).value_or(-1), 2);
  // A plain read is not blocked by FOR UPDATE, so the status can be checked while the row is still
  // held.
  EXPECT_EQ(repo_->Mailbox(Ctx(), a, "mbx_1").value_or(Mailbox{}).status, "active");
  // The other two are already expired and the third is still locked, so there is nothing to take.
  // Skipped rows are left for a later sweep, as the one after the ROLLBACK shows.
  EXPECT_EQ(repo_->Expire(Ctx(), T(hours(1)), 0).value_or(-1), 0);
  ASSERT_TRUE(holder->Exec(Ctx(), "ROLLBACK").has_value());
  EXPECT_EQ(repo_->Expire(Ctx(), T(hours(1)), 0).value_or(-1), 1);
  EXPECT_EQ(repo_->Mailbox(Ctx(), a, "mbx_1").value_or(Mailbox{}).status, "expired");
}

TEST_F(PostgresRepositoryTest, DeletionKeepsTheRowAndCascadesRemoveIt) {
  const auto a = MakeWorkspace(url_, "alpha"), b = MakeWorkspace(url_, "beta");
  Exec(url_, "INSERT INTO service_accounts (id, account_id, name) VALUES ('sa_alpha', $1, 'ci')",
       {a});
  // Made by a service account so that it survives the removal of the workspace's members further
  // down. Its life of five minutes ends exactly at the time of the sweep, which shows that a
  // mailbox is due at expires_at itself, not just after it.
  Mailbox api = Box(a, "mbx_1", "kept-box", minutes(5));
  api.creator_identity_id.clear();
  api.creator_service_account_id = "sa_alpha";
  auto kept = Create(api);
  auto member_box = Create(Box(a, "mbx_2", "member-box"));
  auto other = Create(Box(b, "mbx_3", "other-box"));
  const AdmissionLimits limits{10, 1000, 10000};
  ASSERT_TRUE(repo_->StoreMessage(Ctx(), Msg(member_box, "msg_1", T()), limits).has_value());
  ASSERT_TRUE(repo_->StoreMessage(Ctx(), Msg(other, "msg_2", T()), limits).has_value());

  // An expired mailbox may be deleted once; the row stays, with its deletion time.
  ASSERT_EQ(repo_->Expire(Ctx(), T(minutes(5)), 0).value_or(-1), 1);
  ASSERT_TRUE(repo_->DeleteMailbox(Ctx(), a, kept.id, T(minutes(6))).has_value());
  // Tried at minute 7, so the query below, which looks for minute 6, also shows that the second
  // attempt did not move the deletion time.
  auto twice = repo_->DeleteMailbox(Ctx(), a, kept.id, T(minutes(7)));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(kMailboxNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM mailboxes WHERE id = 'mbx_1' AND status = 'deleted' AND "
                  "deleted_at = $1::timestamptz",
                  {base::FormatRFC3339Nano(T(minutes(6)))}),
            1);

  // The creator leaves the workspace: the mailbox and its messages go, and the address is free.
  Exec(url_, "DELETE FROM account_identities WHERE account_id = $1", {a});
  EXPECT_FALSE(repo_->Mailbox(Ctx(), a, member_box.id).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_messages WHERE account_id = $1", {a}), 0);
  // Still there after the memberships went, since its creator is a service account and not an
  // identity.
  EXPECT_EQ(Count("SELECT count(*) FROM mailboxes WHERE id = 'mbx_1'"), 1);
  // The workspace goes: its mailboxes and messages with it.
  Exec(url_, "DELETE FROM accounts WHERE id = $1", {b});
  EXPECT_EQ(Count("SELECT count(*) FROM mailboxes WHERE account_id = $1", {b}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_messages"), 0);

  const auto c = MakeWorkspace(url_, "gamma");
  // Both addresses belonged to boxes removed by the cascades, so these creations succeed only if
  // the addresses were really freed. Create() does the checking.
  Create(Box(c, "mbx_4", "member-box"));
  Create(Box(c, "mbx_5", "other-box"));
  // The deleted mailbox's row still holds its address.
  auto reserved = repo_->CreateMailbox(Ctx(), Box(c, "mbx_6", "kept-box"), 100, T());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().Is(kAddressReserved));
}

// Receipts for one workspace from many threads on two pools, as two processes would send them:
// neither limit is ever exceeded, and every refusal is a quota error or the database's
// serialization failure.
TEST_F(PostgresRepositoryTest, ConcurrentReceiptsOnTwoPoolsKeepTheLimits) {
  // A second pool on the same database shares nothing with repo_ in the process, so the limits can
  // hold only through the database.
  auto second = Open(url_);
  ASSERT_NE(second, nullptr);
  const auto hourly = MakeWorkspace(url_, "hourly"), storage = MakeWorkspace(url_, "storage");
  const auto hbox = Create(Box(hourly, "mbx_h", "hourly-box"));
  const auto sbox = Create(Box(storage, "mbx_s", "storage-box"));
  // Each set leaves one limit within reach. The hourly workspace stops at 20 messages with a
  // gigabyte to spare; the storage one stops at 1500 bytes, or 15 messages of 100 bytes, far below
  // its count limits.
  const AdmissionLimits hourly_limits{20, 1000, 1 << 30}, storage_limits{1000, 1000, 1500};

  // 8 threads times 12 receipts make 96 attempts, 48 for each workspace, which is well above the
  // 20 and 15 that fit.
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> stored{0}, quota{0}, serialization{0}, other{0};
  // One slot per thread, sized before the threads start, so each writes its own string without a
  // lock.
  std::vector<std::string> unexpected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      PostgresRepository& repo = t % 2 == 0 ? *repo_ : *second;
      for (int i = 0; i < kEach; ++i) {
        // Adding t makes even and odd threads start on different workspaces and then alternate, so
        // both pools compete for both limits.
        const bool h = (t + i) % 2 == 0;
        const Mailbox& box = h ? hbox : sbox;
        const std::string id = "msg_" + std::to_string(t) + "_" + std::to_string(i);
        // The times differ by thread and step, up to 711 microseconds for thread 7 at step 11, so
        // all receipts fall well within one hour.
        auto r = repo.StoreMessage(Ctx(), Msg(box, id, T(microseconds(t * 100 + i))),
                                   h ? hourly_limits : storage_limits);
        if (r) {
          ++stored;
        } else if (r.error().Is(kMessageRateLimit) || r.error().Is(kMailStorageQuota)) {
          ++quota;
        } else if (account::PgSqlState(r.error()) == "40001") {
          // 40001 is PostgreSQL's serialization failure. The receipt is not retried, so it counts
          // as not stored.
          ++serialization;
        } else {
          ++other;
          unexpected[t] = r.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& u : unexpected) EXPECT_EQ(u, "");
  EXPECT_EQ(other.load(), 0);
  // Without this, a run in which every receipt was refused would satisfy the upper bounds too.
  EXPECT_GT(stored.load(), 0);
  EXPECT_EQ(stored + quota + serialization, kThreads * kEach);

  const std::string count_sql = "SELECT count(*) FROM mail_messages WHERE account_id = $1";
  const std::string sum_sql =
      "SELECT COALESCE(sum(size_bytes), 0)::bigint FROM mail_messages WHERE account_id = $1";
  // Upper bounds only: receipts lost to serialization failures may leave a workspace below its
  // limit at this point.
  EXPECT_LE(Count(count_sql, {hourly}), 20);
  EXPECT_LE(Count(sum_sql, {storage}), 1500);
  // A reported success must mean exactly one stored row, and a reported failure none.
  EXPECT_EQ(Count(count_sql, {hourly}) + Count(count_sql, {storage}), stored.load());

  // Filled up one at a time, each workspace stops exactly at its limit.
  auto fill = [&](const Mailbox& box, const AdmissionLimits& limits, const base::Error& want) {
    // Forty attempts exceed what either workspace can still take, so a refusal has to come. At
    // minute 1 the earlier messages still count towards the hour.
    for (int i = 0; i < 40; ++i) {
      auto r = repo_->StoreMessage(
          Ctx(), Msg(box, "msg_fill_" + box.id + "_" + std::to_string(i), T(minutes(1))), limits);
      if (!r) {
        EXPECT_TRUE(r.error().Is(want)) << r.error().message();
        return;
      }
    }
    ADD_FAILURE() << "no refusal";
  };
  fill(hbox, hourly_limits, kMessageRateLimit);
  fill(sbox, storage_limits, kMailStorageQuota);
  // Exactly 20 messages and 1500 bytes: a receipt that just reaches the limit is accepted, and the
  // next one is refused.
  EXPECT_EQ(Count(count_sql, {hourly}), 20);
  EXPECT_EQ(Count(sum_sql, {storage}), 1500);
  second->Close();
}

}  // namespace
}  // namespace zolmer::product::tempmail
