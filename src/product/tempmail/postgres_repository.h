#pragma once

// The durable Repository on PostgreSQL. It keeps no state in the process besides its pool: the
// quotas hold across any number of processes sharing the database, because every admission runs
// in a SERIALIZABLE transaction that first locks the workspace's row, and expiry batches skip rows
// that another transaction holds.

#include <memory>
#include <string>

#include "account/pgpool.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {

class PostgresRepository : public Repository {
 public:
  explicit PostgresRepository(std::unique_ptr<account::PgPool> pool);
  ~PostgresRepository() override;
  PostgresRepository(const PostgresRepository&) = delete;
  PostgresRepository& operator=(const PostgresRepository&) = delete;

  // Closes the pool (waiting for lent-out connections).
  void Close();
  // Checks that a pooled connection answers.
  base::Result<void> Ping(const base::Context& ctx);

  base::Result<void> CreateMailbox(const base::Context& ctx, const tempmail::Mailbox& m,
                                   std::int64_t limit, base::Time now) override;
  base::Result<void> DeleteMailbox(const base::Context& ctx, std::string_view account_id,
                                   std::string_view mailbox_id, base::Time now) override;
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override;
  base::Result<tempmail::Mailbox> Mailbox(const base::Context& ctx, std::string_view account_id,
                                          std::string_view mailbox_id) override;
  base::Result<tempmail::Mailbox> MailboxByAddress(const base::Context& ctx,
                                                   std::string_view address,
                                                   base::Time now) override;
  base::Result<std::vector<tempmail::Mailbox>> Mailboxes(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         int limit) override;
  base::Result<std::vector<tempmail::Mailbox>> ActiveMailboxes(const base::Context& ctx,
                                                               std::string_view account_id,
                                                               base::Time now, int limit) override;
  base::Result<std::vector<Message>> Messages(const base::Context& ctx, std::string_view account_id,
                                              std::string_view mailbox_id, base::Time now,
                                              int limit) override;
  base::Result<void> StoreMessage(const base::Context& ctx, const Message& m,
                                  const AdmissionLimits& limits) override;

 private:
  std::unique_ptr<account::PgPool> pool_;
};

// The pool settings of the repository over database_url: at most 10 connections, one kept open,
// application_name "zolmer-temporary-mail", statement timeout 15s and lock timeout 5s.
account::PgPoolConfig PostgresRepositoryPoolConfig(const std::string& database_url);

// Opens the repository within ctx: the pool, a ping, and a check that the tables of the temporary
// mail schema exist (nothing is migrated here). On failure no connection is left open.
base::Result<std::unique_ptr<PostgresRepository>> NewPostgresRepository(
    const base::Context& ctx, const std::string& database_url);

}  // namespace zolmer::product::tempmail
