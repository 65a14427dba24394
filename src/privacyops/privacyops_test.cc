// The privacy-ledger command, run as the real executable against throw-away databases: a
// deletion's tombstone exported from the live database and applied again to one restored from a
// dump taken before the deletion.
#include "privacyops/privacyops.h"

#include <gtest/gtest.h>

#include <regex>

#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "account/sha256.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolmer::privacyops {
namespace {

using testing::RunResult;

class PrivacyLedgerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = account::testing::FreshDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    live_url_ = *url;
    auto store = account::testing::OpenTestStore(live_url_);
    ASSERT_TRUE(store.has_value());
    live_ = *store;
    auto a = live_->CreateAccount("ada@example.com", "acme", "free");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    id_ = a->id;
    auto member = live_->ProvisionMember(id_, "bob@example.com", "member");
    ASSERT_TRUE(member.has_value()) << member.error().message();
    member_identity_ = member->identity_id;
    auto kept = live_->CreateAccount("cy@example.com", "kept", "free");
    ASSERT_TRUE(kept.has_value());
    kept_id_ = kept->id;
  }

  RunResult Ledger(const std::string& url, std::vector<std::string> args,
                   const std::string& stdin_data = "") {
    args.insert(args.begin(), "privacy-ledger");
    return testing::Run(
        {.args = args,
         .env = {{"DATABASE_URL", url},
                 {"ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys)}},
         .stdin_data = stdin_data},
        std::chrono::seconds(120));
  }

  // Runs a program of the test server's PostgreSQL installation.
  static RunResult PgTool(const std::string& tool, std::vector<std::string> args) {
    auto server = zolmer::testing::PgTestServer();
    EXPECT_TRUE(server.has_value());
    if (!server) return {};
    return testing::Run({.args = std::move(args), .program = server->bin_dir + "/" + tool},
                        std::chrono::seconds(120));
  }

  // A database restored from a dump of the live one, taken now.
  std::string DumpAndRestoreLater(const std::string& dump_file) {
    RunResult dump = PgTool("pg_dump", {"-Fc", "-f", dump_file, live_url_});
    EXPECT_EQ(dump.status, 0) << dump.err;
    return dump_file;
  }
  std::string Restore(const std::string& dump_file) {
    auto url = zolmer::testing::PgEmptyDatabase();
    EXPECT_TRUE(url.has_value());
    if (!url) return "";
    RunResult restore = PgTool("pg_restore", {"--no-owner", "-d", *url, dump_file});
    EXPECT_EQ(restore.status, 0) << restore.err;
    return *url;
  }

  void DeleteWorkspace() {
    auto job = live_->RequestPrivacyJob(ctx_, id_, "delete");
    ASSERT_TRUE(job.has_value()) << job.error().message();
    job_id_ = job->id;
    ASSERT_TRUE(live_->ProcessNextPrivacyJob(ctx_, live_->Now()).has_value());
  }

  static std::string Count(const std::string& url, const std::string& sql,
                           const std::vector<std::string>& params) {
    auto store = account::testing::OpenTestStore(url);
    EXPECT_TRUE(store.has_value());
    if (!store) return "";
    return account::testing::SqlText(**store, sql, account::PgParams(params.begin(), params.end()));
  }
  std::string Workspaces(const std::string& url) {
    return Count(url, "SELECT count(*) FROM accounts WHERE id = $1", {id_});
  }

  base::Context ctx_;
  std::string live_url_;
  std::shared_ptr<account::PgStore> live_;
  std::string id_;
  std::string kept_id_;
  std::string member_identity_;
  std::string job_id_;
  testing::TempDir dir_;
};

TEST_F(PrivacyLedgerCommandTest, CarriesADeletionAcrossARestore) {
  RunResult empty = Ledger(live_url_, {});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "null\n");
  EXPECT_EQ(empty.err, "");

  const std::string dump = DumpAndRestoreLater(dir_ / "before.dump");
  DeleteWorkspace();
  EXPECT_EQ(Workspaces(live_url_), "0");

  RunResult exported = Ledger(live_url_, {"-mode", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto records = DecodeLedger(exported.out);
  ASSERT_TRUE(records.has_value()) << exported.out;
  ASSERT_EQ(records->size(), 1u);
  const account::PrivacyDeletionRecord& rec = (*records)[0];
  EXPECT_EQ(rec.job_id, job_id_);
  EXPECT_TRUE(rec.encrypted_account_id.starts_with("enc:")) << rec.encrypted_account_id;
  EXPECT_EQ(rec.encrypted_account_id.find(id_), std::string::npos);
  EXPECT_TRUE(std::regex_match(rec.account_fingerprint, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(rec.account_fingerprint, account::Sha256Hex(id_));
  EXPECT_EQ(rec.expires_at - rec.completed_at, std::chrono::hours(24 * 400));
  EXPECT_EQ(exported.out, EncodeLedger(*records)) << "indented by two blanks";
  EXPECT_TRUE(exported.out.starts_with("[\n  {\n    \"jobId\": \"" + job_id_ + "\",\n"))
      << exported.out;
  const std::string ledger = dir_ / "ledger.json";
  testing::TempDir::Write(ledger, exported.out);

  // A later -since leaves the tombstone out.
  RunResult since = Ledger(live_url_, {"-since", base::FormatRFC3339Nano(rec.completed_at)});
  ASSERT_EQ(since.status, 0) << since.err;
  EXPECT_EQ(since.out, "null\n");

  const std::string restored = Restore(dump);
  ASSERT_EQ(Workspaces(restored), "1") << "the backup predates the deletion";
  RunResult first = Ledger(restored, {"-mode", "reapply", "-input", ledger});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "privacy deletion ledger reapplied: records=1 deleted=1 already_absent=0\n");
  EXPECT_EQ(Workspaces(restored), "0");
  EXPECT_EQ(Count(restored, "SELECT count(*) FROM identities WHERE id = $1", {member_identity_}),
            "0")
      << "the member's sign-in data went with the workspace";
  EXPECT_EQ(Count(restored, "SELECT count(*) FROM accounts WHERE id = $1", {kept_id_}), "1");
  EXPECT_EQ(Count(restored,
                  "SELECT encode(account_fingerprint, 'hex') || ' ' || "
                  "(expires_at - completed_at)::text FROM privacy_deletion_ledger "
                  "WHERE job_id = $1",
                  {job_id_}),
            rec.account_fingerprint + " 400 days")
      << "the restored database holds the tombstone again";

  RunResult again = Ledger(restored, {"--mode=reapply", "--input=-"}, exported.out);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "privacy deletion ledger reapplied: records=1 deleted=0 already_absent=1\n");

  RunResult none = Ledger(restored, {"-mode", "reapply", "-input", "-"}, "null\n");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "privacy deletion ledger reapplied: records=0 deleted=0 already_absent=0\n");
}

// A ledger that cannot be written whole is a failed export: the operator must not go on to the
// restore believing the tombstones are safe.
TEST_F(PrivacyLedgerCommandTest, AnUnwritableLedgerFailsTheExport) {
  DeleteWorkspace();
  // The shell's standard output is a device where every write fails with ENOSPC.
  RunResult full = testing::Run(
      {.args = {"-c", "exec \"$0\" privacy-ledger -mode export >/dev/full", testing::ZolmerPath()},
       .env = {{"DATABASE_URL", live_url_},
               {"ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys)}},
       .program = "/bin/sh"},
      std::chrono::seconds(120));
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_TRUE(full.err.starts_with("zolmer privacy-ledger: export ledger: write: ")) << full.err;
}

// A ledger that was edited, or sealed elsewhere, is refused before anything is applied.
TEST_F(PrivacyLedgerCommandTest, UntrustedLedgersChangeNothing) {
  // A genuine tombstone of the kept workspace, sealed as a deletion job would seal it.
  const std::string genuine_job = "0123456789abcdef0123456789abcdef";
  auto sealed = live_->secrets().Encrypt(kept_id_, "privacy-deletion:" + genuine_job);
  ASSERT_TRUE(sealed.has_value());
  const account::PrivacyDeletionRecord genuine{.job_id = genuine_job,
                                               .encrypted_account_id = *sealed,
                                               .account_fingerprint = account::Sha256Hex(kept_id_),
                                               .completed_at = live_->Now(),
                                               .expires_at = live_->Now()};
  auto with = [&](auto change) {
    account::PrivacyDeletionRecord r = genuine;
    r.job_id = "fedcba9876543210fedcba9876543210";
    change(r);
    return r;
  };
  auto upper = with([&](auto& r) {
    r.encrypted_account_id =
        live_->secrets().Encrypt(id_, "privacy-deletion:" + r.job_id).value_or("");
    r.account_fingerprint = account::Sha256Hex(id_);
    for (char& c : r.account_fingerprint) c = static_cast<char>(std::toupper(c));
  });
  auto unsealed = with([&](auto& r) {
    r.encrypted_account_id = id_;
    r.account_fingerprint = account::Sha256Hex(id_);
  });
  auto other_job = with([&](auto& r) {
    r.encrypted_account_id =
        live_->secrets().Encrypt(id_, "privacy-deletion:" + genuine_job).value_or("");
    r.account_fingerprint = account::Sha256Hex(id_);
  });
  struct Case {
    std::string name;
    account::PrivacyDeletionRecord bad;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case fingerprint", upper, "account: deletion ledger fingerprint mismatch"},
      {"unsealed id", unsealed, "account: deletion ledger account id is not sealed"},
      {"sealed for another job", other_job, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The genuine tombstone comes first: it must not be applied either.
    RunResult r =
        Ledger(live_url_, {"-mode", "reapply", "-input", "-"}, EncodeLedger({genuine, c.bad}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("zolmer privacy-ledger: reapply " + c.bad.job_id + ": "))
        << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(Workspaces(live_url_), "1");
    EXPECT_EQ(Count(live_url_, "SELECT count(*) FROM accounts WHERE id = $1", {kept_id_}), "1");
    EXPECT_EQ(Count(live_url_, "SELECT count(*) FROM privacy_deletion_ledger", {}), "0");
  }
}

TEST_F(PrivacyLedgerCommandTest, ModesFlagsAndInputLimits) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // The standard error after the command's prefix: all of it when it ends the line, else
    // its start.
    std::string err;
  };
  const std::string huge = "[" + std::string(kMaxInput, ' ') + "]";
  const std::vector<Case> cases = {
      {{"-mode", "foo"}, "", "unknown mode \"foo\"\n"},
      {{"-mode", "reapply"}, "", "-input is required for reapply\n"},
      {{"-since", "yesterday"}, "", "invalid -since: "},
      {{"-mode", "reapply", "-input", "-"},
       huge,
       "decode ledger: input is larger than 33554432 bytes\n"},
      {{"-mode", "reapply", "-input", "-"},
       "{}",
       "decode ledger: the ledger is not a list of records\n"},
      {{"-mode", "reapply", "-input", "-"},
       "[{\"jobId\": 1}]",
       "decode ledger: record 0: \"jobId\" is not a text\n"},
      {{"-mode", "reapply", "-input", "-"}, "null x", "decode ledger: "},
      {{"-mode", "reapply", "-input", "-"}, "", "decode ledger: "},
      {{"-mode", "reapply", "-input", "/nonexistent/ledger.json"},
       "",
       "open /nonexistent/ledger.json: "},
  };
  for (const Case& c : cases) {
    RunResult r = Ledger(live_url_, c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(r.err, "zolmer privacy-ledger: " + c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("zolmer privacy-ledger: " + c.err)) << r.err;
    }
  }
  EXPECT_EQ(Workspaces(live_url_), "1");

  RunResult no_url =
      testing::Run({.args = {"privacy-ledger"}, .env = {{"DATABASE_URL", std::nullopt}}});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_EQ(no_url.err, "zolmer privacy-ledger: DATABASE_URL is required\n");

  RunResult no_keys =
      testing::Run({.args = {"privacy-ledger"},
                    .env = {{"DATABASE_URL", live_url_}, {"ZOLMER_ENVELOPE_KEYS", std::nullopt}}});
  EXPECT_EQ(no_keys.status, 1);
  EXPECT_EQ(no_keys.err,
            "zolmer privacy-ledger: ZOLMER_ENVELOPE_KEYS: no envelope keys configured\n");

  // The listing never shows the database URL, which may carry a password.
  RunResult help =
      testing::Run({.args = {"privacy-ledger", "-h"},
                    .env = {{"DATABASE_URL", "postgres://admin:hunter2@db.internal/zolmer"}}});
  EXPECT_EQ(help.status, 1);
  for (const char* text : {"-database-url", "PostgreSQL DSN", "export or reapply",
                           "ledger JSON file for reapply; - reads stdin",
                           "export records completed after RFC3339 timestamp"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.err.find("hunter2"), std::string::npos) << help.err;
  EXPECT_TRUE(help.err.ends_with("zolmer privacy-ledger: flag: help requested\n")) << help.err;
}

// The ledger document, decoded in process.
TEST(PrivacyLedgerDecodeTest, StrictRecordsWithinTwoLevels) {
  const account::PrivacyDeletionRecord r{
      .job_id = "j1",
      .encrypted_account_id = "enc:k1:abc[[[{",
      .account_fingerprint = std::string(64, 'a'),
      .completed_at = base::Time::Date(2030, 1, 2, 3, 4, 5, 6000),
      .expires_at = base::Time::Date(2031, 2, 6, 3, 4, 5)};
  auto round = DecodeLedger(EncodeLedger({r, r}));
  ASSERT_TRUE(round.has_value()) << round.error().message();
  EXPECT_EQ(*round, (std::vector{r, r}));
  EXPECT_EQ(DecodeLedger("null")->size(), 0u);
  EXPECT_EQ(DecodeLedger(" [ ] \n")->size(), 0u);
  // Keys beyond the five are ignored, unless they nest.
  std::string extra = EncodeLedger({r});
  extra.replace(extra.find("\"jobId\""), 0, "\"note\": {\"x\": 1}, ");
  EXPECT_FALSE(DecodeLedger(extra).has_value()) << "an object inside a record nests too deep";
  extra = EncodeLedger({r});
  extra.replace(extra.find("\"jobId\""), 0, "\"note\": \"restored from backup\", ");
  EXPECT_EQ(DecodeLedger(extra), (std::vector{r}));

  for (
      const std::string bad :
      {"", "[", "[] []", "[[[]]]", "{\"jobId\": \"j1\"}", "[1]", "[null]",
       R"([{"jobId":"j","encryptedAccountId":"enc:x","accountFingerprint":"a","completedAt":"2030-01-02T03:04:05Z"}])",
       R"([{"jobId":"j","encryptedAccountId":"enc:x","accountFingerprint":"a","completedAt":"2030-01-02","expiresAt":"2030-01-02T03:04:05Z"}])",
       R"([{"jobId":null,"encryptedAccountId":"enc:x","accountFingerprint":"a","completedAt":"2030-01-02T03:04:05Z","expiresAt":"2030-01-02T03:04:05Z"}])"}) {
    EXPECT_FALSE(DecodeLedger(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zolmer::privacyops
