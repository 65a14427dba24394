/*
 * Keeps mailboxes and their messages in PostgreSQL through a connection pool. Creating a mailbox
 * and storing a message each run in a serializable transaction that locks the workspace's row,
 * checks the quotas and only then inserts. Deletion and expiry change a mailbox's status and
 * remove its messages in one transaction, so the two changes appear together. Reads are single
 * statements whose column lists must stay in step with the Scan functions, and an error on the way
 * returns before any commit.
 */
#include "product/tempmail/postgres_repository.h"

#include <algorithm>
#include <string_view>

#include "account/pgconn.h"

namespace zolmer::product::tempmail {
namespace {

using account::PgParam;
using account::PgParams;
using account::PgRows;

// Mailbox reads select the twelve stored columns in the order ScanMailbox reads them, and message
// reads the twelve columns of a message in the order of ScanMessage. Timestamps are read as
// microseconds since 1970: the database keeps that precision, and the integer form is exact
// whatever the session's DateStyle or time zone.
constexpr std::string_view kMailboxColumns =
    "id, account_id, creator_identity_id, creator_service_account_id, local_part, domain, address, "
    "visibility, status, (extract(epoch FROM created_at) * 1000000)::bigint, "
    "(extract(epoch FROM expires_at) * 1000000)::bigint, "
    "(extract(epoch FROM deleted_at) * 1000000)::bigint";
// The m. prefix is needed because Messages joins mailboxes, which has columns of the same names,
// such as id, account_id and expires_at.
constexpr std::string_view kMessageColumns =
    "m.id, m.mailbox_id, m.account_id, m.envelope_sender, m.envelope_recipient, m.subject, "
    "m.text_body, m.has_html, m.attachment_count, m.size_bytes, "
    "(extract(epoch FROM m.received_at) * 1000000)::bigint, "
    "(extract(epoch FROM m.expires_at) * 1000000)::bigint";

// A time as a statement parameter: RFC 3339 text cut to the database's precision of one
// microsecond, which the server reads exactly.
std::string PgTime(base::Time t) {
  return base::FormatRFC3339Nano(t.Truncate(std::chrono::microseconds(1)));
}

// Splits microseconds into seconds and a remainder that must not be negative. C++ division rounds
// toward zero, so times before 1970 borrow a second: -1 gives 0 and -1 at first, then second -1
// with 999999 microseconds, passed on as 999999000 nanoseconds.
base::Time FromPgTime(std::int64_t us) {
  std::int64_t sec = us / 1000000, rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  return base::Time::Unix(sec, rem * 1000);
}

// Lets an absent creator be stored as NULL rather than as an empty ID.
PgParam Nullable(const std::string& s) { return s.empty() ? PgParam{} : PgParam{s}; }

// Any limit outside 1 to max becomes max, so zero and negative values ask for the largest page:
// with a max of 100, 0 and 500 both give 100, and 20 stays 20.
int ListLimit(int limit, int max) { return limit < 1 || limit > max ? max : limit; }

// Reads a time column; NULL is the zero time.
base::Result<base::Time> TimeField(const PgRows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return base::Time{};
  auto us = rows.Int(row, col);
  if (!us) return base::Fail(us.error());
  return FromPgTime(*us);
}

// Columns are read by position, so a change to kMailboxColumns needs the same change here.
base::Result<tempmail::Mailbox> ScanMailbox(const PgRows& rows, int row) {
  tempmail::Mailbox m;
  m.id = rows.Str(row, 0);
  m.account_id = rows.Str(row, 1);
  m.creator_identity_id = rows.Str(row, 2);
  m.creator_service_account_id = rows.Str(row, 3);
  m.local_part = rows.Str(row, 4);
  m.domain = rows.Str(row, 5);
  m.address = rows.Str(row, 6);
  m.visibility = rows.Str(row, 7);
  m.status = rows.Str(row, 8);
  // The pointers refer to fields of m, so one loop can read all three times and stop at the first
  // that fails. A mailbox that was not deleted has a NULL deleted_at and gets the zero time.
  for (auto [col, field] :
       {std::pair{9, &m.created_at}, std::pair{10, &m.expires_at}, std::pair{11, &m.deleted_at}}) {
    auto t = TimeField(rows, row, col);
    if (!t) return base::Fail(t.error());
    *field = *t;
  }
  return m;
}

// One unreadable row fails the whole list; no partial result is returned.
base::Result<std::vector<tempmail::Mailbox>> ScanMailboxes(const PgRows& rows) {
  std::vector<tempmail::Mailbox> out;
  out.reserve(static_cast<std::size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    auto m = ScanMailbox(rows, i);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Tied to the order of kMessageColumns in the same way as ScanMailbox is to its list. The counts
// and times can fail to convert, and the first failure is returned instead of a half-filled
// message.
base::Result<Message> ScanMessage(const PgRows& rows, int row) {
  Message m;
  m.id = rows.Str(row, 0);
  m.mailbox_id = rows.Str(row, 1);
  m.account_id = rows.Str(row, 2);
  m.envelope_sender = rows.Str(row, 3);
  m.envelope_recipient = rows.Str(row, 4);
  m.subject = rows.Str(row, 5);
  m.text_body = rows.Str(row, 6);
  m.has_html = rows.Bool(row, 7);
  auto attachments = rows.Int(row, 8);
  if (!attachments) return base::Fail(attachments.error());
  m.attachment_count = *attachments;
  auto size = rows.Int(row, 9);
  if (!size) return base::Fail(size.error());
  m.size_bytes = *size;
  for (auto [col, field] : {std::pair{10, &m.received_at}, std::pair{11, &m.expires_at}}) {
    auto t = TimeField(rows, row, col);
    if (!t) return base::Fail(t.error());
    *field = *t;
  }
  return m;
}

// Locks the workspace's row for the rest of the transaction: creations and receipts of one
// workspace queue here before they count.
base::Result<void> LockWorkspace(const base::Context& ctx, account::PgTx& tx,
                                 std::string_view account_id) {
  // FOR UPDATE holds the row until the transaction ends, which is why this must run inside one and
  // before any count.
  auto rows = tx.Exec(ctx, "SELECT suspended FROM accounts WHERE id = $1 FOR UPDATE",
                      {std::string(account_id)});
  if (!rows) return base::Fail(rows.error());
  // An unknown workspace gives kMailboxNotFound, while a suspended one gives kMailAccessDenied.
  if (rows->Size() == 0) return base::Fail(kMailboxNotFound);
  if (rows->Bool(0, 0)) return base::Fail(kMailAccessDenied);
  return {};
}

// Begins the kind of transaction that quota checks need. If two such transactions each count
// without seeing the other's insert, PostgreSQL fails one of them instead of letting both commit,
// and that error goes to the caller.
base::Result<account::PgTx> BeginSerializable(const base::Context& ctx, account::PgPool& pool) {
  auto tx = pool.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // This has to be the first statement: PostgreSQL refuses to change the isolation level once a
  // query has run in the transaction.
  if (auto r = tx->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"); !r) {
    return base::Fail(r.error());
  }
  return std::move(*tx);
}

}  // namespace

// The timeouts apply to each session of the pool. The lock timeout is the shorter one, so a
// statement stuck behind another transaction's row lock ends after 5 seconds with a lock error,
// before the general limit of 15 seconds.
account::PgPoolConfig PostgresRepositoryPoolConfig(const std::string& database_url) {
  account::PgPoolConfig config;
  config.conn.dsn = database_url;
  config.conn.params = {{"application_name", "zolmer-temporary-mail"},
                        {"statement_timeout", "15s"},
                        {"lock_timeout", "5s"}};
  config.max_conns = 10;
  config.min_conns = 1;
  return config;
}

// Hands out a repository only after the database has answered and both tables were found, so a
// wrong address or an unprepared database shows at startup and not at the first request.
base::Result<std::unique_ptr<PostgresRepository>> NewPostgresRepository(
    const base::Context& ctx, const std::string& database_url) {
  auto pool = account::PgPool::New(PostgresRepositoryPoolConfig(database_url));
  if (!pool) return base::Fail(pool.error());
  // Closes the pool before passing the error on; each failure after the pool exists must leave
  // through here.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<PostgresRepository>> {
    (*pool)->Close();
    return base::Fail(std::move(err));
  };
  if (auto r = (*pool)->Ping(ctx); !r) return fail(r.error());
  // to_regclass gives NULL for a table that does not exist instead of raising an error, so a
  // missing table arrives as a false value and gets its own message below.
  auto rows = (*pool)->Exec(ctx,
                            "SELECT to_regclass('public.mailboxes') IS NOT NULL AND "
                            "to_regclass('public.mail_messages') IS NOT NULL");
  if (!rows) return fail(rows.error());
  if (rows->Size() != 1 || !rows->Bool(0, 0)) {
    return fail(base::Error::New("temporary mail: database migration 0012 is not applied"));
  }
  return std::make_unique<PostgresRepository>(std::move(*pool));
}

// Takes sole ownership of the pool; the methods use it without a null check, so it must not be
// null.
PostgresRepository::PostgresRepository(std::unique_ptr<account::PgPool> pool)
    : pool_(std::move(pool)) {}

// Closes the pool again even after an explicit Close, so the pool's own Close has to accept a
// second call.
PostgresRepository::~PostgresRepository() { Close(); }

void PostgresRepository::Close() { pool_->Close(); }

base::Result<void> PostgresRepository::Ping(const base::Context& ctx) { return pool_->Ping(ctx); }

// Adds a mailbox if the workspace has fewer than limit active ones. With a limit of 3, two active
// mailboxes leave room and three do not; a limit of zero or less refuses each creation. Since the
// quota is checked before the insert, a full workspace gets the quota error even if the address is
// taken as well.
base::Result<void> PostgresRepository::CreateMailbox(const base::Context& ctx,
                                                     const tempmail::Mailbox& m, std::int64_t limit,
                                                     base::Time now) {
  auto tx = BeginSerializable(ctx, *pool_);
  if (!tx) return base::Fail(tx.error());
  if (auto r = LockWorkspace(ctx, *tx, m.account_id); !r) return r;
  // The expiry time is compared as well as the status, so a mailbox that is past its time but not
  // yet marked by Expire no longer uses up the quota.
  auto count = tx->Exec(ctx,
                        "SELECT count(*) FROM mailboxes WHERE account_id = $1 AND status = "
                        "'active' AND expires_at > $2::timestamptz",
                        {m.account_id, PgTime(now)});
  if (!count) return base::Fail(count.error());
  auto active = count->Int(0, 0);
  if (!active) return base::Fail(active.error());
  // The quota speaks before the address.
  if (limit <= 0 || *active >= limit) return base::Fail(kActiveMailboxQuota);
  auto ins = tx->Exec(
      ctx,
      "INSERT INTO mailboxes (id, account_id, creator_identity_id, creator_service_account_id, "
      "local_part, domain, address, visibility, status, created_at, expires_at) VALUES ($1, $2, "
      "$3, $4, $5, $6, $7, $8, $9, $10::timestamptz, $11::timestamptz)",
      {m.id, m.account_id, Nullable(m.creator_identity_id), Nullable(m.creator_service_account_id),
       m.local_part, m.domain, m.address, m.visibility, m.status, PgTime(m.created_at),
       PgTime(m.expires_at)});
  if (!ins) {
    // The table's constraints decide whether the address is free, so no lookup is needed
    // beforehand. A unique violation becomes kAddressReserved, a reference to a missing row
    // becomes kMailAccessDenied, and other errors pass through unchanged.
    const std::string state = account::PgSqlState(ins.error());
    if (state == account::kPgForeignKeyViolation) return base::Fail(kMailAccessDenied);
    if (state == account::kPgUniqueViolation) return base::Fail(kAddressReserved);
    return base::Fail(ins.error());
  }
  return tx->Commit(ctx);
}

// Marks the mailbox as deleted and removes its messages, but keeps its row. An expired mailbox can
// still be deleted. A second deletion matches no row, so it returns kMailboxNotFound and leaves
// the first deleted_at as it was.
base::Result<void> PostgresRepository::DeleteMailbox(const base::Context& ctx,
                                                     std::string_view account_id,
                                                     std::string_view mailbox_id, base::Time now) {
  // Nothing is counted here, so the default isolation level is enough: the UPDATE itself finds and
  // locks the row.
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto upd = tx->Exec(ctx,
                      "UPDATE mailboxes SET status = 'deleted', deleted_at = $3::timestamptz WHERE "
                      "account_id = $1 AND id = $2 AND status <> 'deleted'",
                      {std::string(account_id), std::string(mailbox_id), PgTime(now)});
  if (!upd) return base::Fail(upd.error());
  if (upd->Affected() == 0) return base::Fail(kMailboxNotFound);
  // The workspace is not checked again, because the update above has already matched this mailbox
  // to it.
  auto del =
      tx->Exec(ctx, "DELETE FROM mail_messages WHERE mailbox_id = $1", {std::string(mailbox_id)});
  if (!del) return base::Fail(del.error());
  return tx->Commit(ctx);
}

// Marks up to limit overdue mailboxes as expired, earliest expiry first, removes their messages
// and returns how many were changed. A limit outside 1 to 1000 becomes 1000. A result equal to the
// limit can mean that more are waiting, while a smaller one can also come from rows skipped
// because they were locked.
base::Result<int> PostgresRepository::Expire(const base::Context& ctx, base::Time now, int limit) {
  auto tx = pool_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Rows another transaction holds (a receipt, a deletion, another process's sweep) are left for
  // a later pass rather than waited for.
  auto due = tx->Exec(ctx,
                      "SELECT id FROM mailboxes WHERE status = 'active' AND expires_at <= "
                      "$1::timestamptz ORDER BY expires_at LIMIT $2 FOR UPDATE SKIP LOCKED",
                      {PgTime(now), std::to_string(ListLimit(limit, 1000))});
  if (!due) return base::Fail(due.error());
  const int n = due->Size();
  if (n == 0) {
    if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
    return 0;
  }
  // The IDs as one text[] parameter, in the array literal's quoted form.
  std::string ids = "{";
  // Quoting each ID and escaping quotes and backslashes keeps commas and braces inside an ID from
  // splitting the array: the ID a"b is written as "a\"b".
  for (int i = 0; i < n; ++i) {
    if (i > 0) ids += ',';
    ids += '"';
    for (char c : due->Text(i, 0)) {
      if (c == '"' || c == '\\') ids += '\\';
      ids += c;
    }
    ids += '"';
  }
  ids += '}';
  // The status need not be checked again, since the SELECT above still holds the lock on each of
  // these rows.
  if (auto r = tx->Exec(ctx, "UPDATE mailboxes SET status = 'expired' WHERE id = ANY($1::text[])",
                        {ids});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM mail_messages WHERE mailbox_id = ANY($1::text[])", {ids});
      !r) {
    return base::Fail(r.error());
  }
  // The count is returned only once the commit has succeeded.
  if (auto r = tx->Commit(ctx); !r) return base::Fail(r.error());
  return n;
}

// Finds a mailbox in any status but deleted, so expired ones are still returned. A mailbox of
// another workspace gives the same kMailboxNotFound as one that does not exist.
base::Result<tempmail::Mailbox> PostgresRepository::Mailbox(const base::Context& ctx,
                                                            std::string_view account_id,
                                                            std::string_view mailbox_id) {
  // The statement text is put together once, on the first call, and shared by later ones; the
  // changing values travel as parameters.
  static const std::string sql =
      "SELECT " + std::string(kMailboxColumns) +
      " FROM mailboxes WHERE account_id = $1 AND id = $2 AND status <> 'deleted'";
  auto rows = pool_->Exec(ctx, sql, {std::string(account_id), std::string(mailbox_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kMailboxNotFound);
  return ScanMailbox(*rows, 0);
}

// Looks an address up across all workspaces. The mailbox must be active and unexpired at now, so
// one past its time is not found even before Expire has marked it. The address is compared exactly
// as given.
base::Result<tempmail::Mailbox> PostgresRepository::MailboxByAddress(const base::Context& ctx,
                                                                     std::string_view address,
                                                                     base::Time now) {
  static const std::string sql =
      "SELECT " + std::string(kMailboxColumns) +
      " FROM mailboxes WHERE address = $1 AND status = 'active' AND expires_at > $2::timestamptz";
  auto rows = pool_->Exec(ctx, sql, {std::string(address), PgTime(now)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kMailboxNotFound);
  return ScanMailbox(*rows, 0);
}

// Lists the workspace's mailboxes newest first, expired ones included and deleted ones left out,
// at most 100.
base::Result<std::vector<tempmail::Mailbox>> PostgresRepository::Mailboxes(
    const base::Context& ctx, std::string_view account_id, int limit) {
  static const std::string sql = "SELECT " + std::string(kMailboxColumns) +
                                 " FROM mailboxes WHERE account_id = $1 AND status <> 'deleted' "
                                 "ORDER BY created_at DESC LIMIT $2";
  auto rows =
      pool_->Exec(ctx, sql, {std::string(account_id), std::to_string(ListLimit(limit, 100))});
  if (!rows) return base::Fail(rows.error());
  return ScanMailboxes(*rows);
}

// Like Mailboxes, but only those that are active and unexpired at now.
base::Result<std::vector<tempmail::Mailbox>> PostgresRepository::ActiveMailboxes(
    const base::Context& ctx, std::string_view account_id, base::Time now, int limit) {
  static const std::string sql =
      "SELECT " + std::string(kMailboxColumns) +
      " FROM mailboxes WHERE account_id = $1 AND status = 'active' AND expires_at > "
      "$3::timestamptz ORDER BY created_at DESC LIMIT $2";
  // The values follow the parameter numbers, not their order in the text: the limit is $2 and the
  // time is $3.
  auto rows = pool_->Exec(
      ctx, sql, {std::string(account_id), std::to_string(ListLimit(limit, 100)), PgTime(now)});
  if (!rows) return base::Fail(rows.error());
  return ScanMailboxes(*rows);
}

// Lists a mailbox's unexpired messages, newest first and at most 100. An unknown, foreign or
// expired mailbox gives an empty list and not an error.
base::Result<std::vector<Message>> PostgresRepository::Messages(const base::Context& ctx,
                                                                std::string_view account_id,
                                                                std::string_view mailbox_id,
                                                                base::Time now, int limit) {
  // The mailbox must be the workspace's and active at now; otherwise the list is empty.
  static const std::string sql =
      "SELECT " + std::string(kMessageColumns) +
      " FROM mail_messages m JOIN mailboxes b ON b.id = m.mailbox_id AND b.account_id = "
      "m.account_id WHERE m.account_id = $1 AND m.mailbox_id = $2 AND m.expires_at > "
      "$3::timestamptz AND b.status = 'active' AND b.expires_at > $3::timestamptz ORDER BY "
      "m.received_at DESC LIMIT $4";
  // The time is $3 and serves twice, for the message's expiry and for the mailbox's.
  auto rows = pool_->Exec(ctx, sql,
                          {std::string(account_id), std::string(mailbox_id), PgTime(now),
                           std::to_string(ListLimit(limit, 100))});
  if (!rows) return base::Fail(rows.error());
  std::vector<Message> out;
  out.reserve(rows->Size());
  for (int i = 0; i < rows->Size(); ++i) {
    auto m = ScanMessage(*rows, i);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Admits a message only after checking the workspace, the mailbox, the message size, the hourly
// count and the storage, in that order; the first check that fails decides the error. Each limit
// of zero or less refuses all messages. The checks use the message's own received_at as the
// current time, not the clock.
base::Result<void> PostgresRepository::StoreMessage(const base::Context& ctx, const Message& m,
                                                    const AdmissionLimits& limits) {
  auto tx = BeginSerializable(ctx, *pool_);
  if (!tx) return base::Fail(tx.error());
  if (auto r = LockWorkspace(ctx, *tx, m.account_id); !r) return r;
  // Holding the mailbox's row keeps a concurrent expiry or deletion from changing it mid-way.
  auto box = tx->Exec(ctx,
                      "SELECT status = 'active' AND $3::timestamptz < expires_at FROM mailboxes "
                      "WHERE id = $1 AND account_id = $2 FOR UPDATE",
                      {m.mailbox_id, m.account_id, PgTime(m.received_at)});
  if (!box) return base::Fail(box.error());
  // No row means that the mailbox is unknown or belongs to another workspace. A row that is found
  // but not active at received_at, deleted ones included, gives kMailboxExpired.
  if (box->Size() == 0) return base::Fail(kMailboxNotFound);
  if (!box->Bool(0, 0)) return base::Fail(kMailboxExpired);
  if (limits.message_bytes <= 0 || m.size_bytes > limits.message_bytes) {
    return base::Fail(kMessageTooLarge);
  }
  // The window covers the whole workspace and includes its start: for a message received at 12:00,
  // one from exactly 11:00 still counts.
  auto recent = tx->Exec(
      ctx,
      "SELECT count(*) FROM mail_messages WHERE account_id = $1 AND received_at >= $2::timestamptz",
      {m.account_id, PgTime(m.received_at - std::chrono::hours(1))});
  if (!recent) return base::Fail(recent.error());
  auto count = recent->Int(0, 0);
  if (!count) return base::Fail(count.error());
  if (limits.messages_per_hour <= 0 || *count >= limits.messages_per_hour) {
    return base::Fail(kMessageRateLimit);
  }
  // sum over no rows is NULL, which COALESCE turns into 0 for an empty workspace. Expired messages
  // that have not yet been removed do not count. With a storage limit of 1000 and a message of 300
  // bytes, 700 stored bytes still pass the check below and 701 do not.
  auto sum = tx->Exec(ctx,
                      "SELECT COALESCE(sum(size_bytes), 0)::bigint FROM mail_messages WHERE "
                      "account_id = $1 AND expires_at > $2::timestamptz",
                      {m.account_id, PgTime(m.received_at)});
  if (!sum) return base::Fail(sum.error());
  auto stored = sum->Int(0, 0);
  if (!stored) return base::Fail(stored.error());
  // Compared without adding, so that sizes near the 64-bit limit cannot overflow.
  if (limits.storage_bytes <= 0 || m.size_bytes > limits.storage_bytes ||
      *stored > limits.storage_bytes - m.size_bytes) {
    return base::Fail(kMailStorageQuota);
  }
  auto ins = tx->Exec(
      ctx,
      "INSERT INTO mail_messages (id, mailbox_id, account_id, envelope_sender, envelope_recipient, "
      "subject, text_body, has_html, attachment_count, size_bytes, received_at, expires_at) VALUES "
      "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::timestamptz, $12::timestamptz)",
      {m.id, m.mailbox_id, m.account_id, m.envelope_sender, m.envelope_recipient, m.subject,
       m.text_body, m.has_html ? "true" : "false", std::to_string(m.attachment_count),
       std::to_string(m.size_bytes), PgTime(m.received_at), PgTime(m.expires_at)});
  // The prefix names the step that failed. Constraint violations are not translated here as they
  // are in CreateMailbox.
  if (!ins) return base::Fail(base::Error::Prefix("store temporary-mail message", ins.error()));
  return tx->Commit(ctx);
}

}  // namespace zolmer::product::tempmail
