/*
 * Writes a workspace, reads back single values and opens stores with chosen keys, for tests that
 * look beneath the store's own operations. Failed statements are recorded as test failures here,
 * so callers get plain strings, whereas OpenStoreWithKeys returns its error for the caller to
 * check.
 */
#include "account/pgstore_testing_rows.h"

#include <gtest/gtest.h>

#include "account/pgstore_sql.h"
#include "account/rules.h"

namespace zolmer::account::testing {

std::string InsertWorkspace(PgStore& store, const std::string& slug) {
  auto id = RandID();
  EXPECT_TRUE(id.has_value());
  if (!id) return "";
  // One context covers the whole transaction, so Begin, both INSERTs and Commit share a single
  // 30-second limit.
  const auto ctx = pgsql::OperationContext();
  // Both rows go into one transaction: if either INSERT fails, PostgreSQL keeps neither, and no
  // identity is left without its workspace.
  auto tx = store.pool().Begin(ctx);
  EXPECT_TRUE(tx.has_value());
  if (!tx) return "";
  auto identity = tx->Exec(ctx,
                           "INSERT INTO identities (id, email, created_at, updated_at) "
                           "VALUES ($1, $1 || '@workspace.invalid', $2, $2)",
                           {pgsql::Text(*id), pgsql::Time(store.Now())});
  EXPECT_TRUE(identity.has_value()) << identity.error().message();
  auto account = tx->Exec(ctx,
                          "INSERT INTO accounts (id, slug, plan, created_at, identity_id) "
                          "VALUES ($1, $2, 'free', $3, $1)",
                          {pgsql::Text(*id), pgsql::Text(slug), pgsql::Time(store.Now())});
  EXPECT_TRUE(account.has_value()) << account.error().message();
  auto ok = tx->Commit(ctx);
  EXPECT_TRUE(ok.has_value());
  return *id;
}

std::string QueryText(PgStore& store, const std::string& sql,
                      const std::vector<std::string>& params) {
  // Each string becomes a parameter with a value, so an empty string is sent as empty text and SQL
  // NULL cannot be passed this way.
  PgParams p(params.begin(), params.end());
  auto rows = store.pool().Exec(pgsql::OperationContext(), sql, p);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message();
  if (!rows || rows->Size() == 0) return "";
  return rows->Str(0, 0);
}

base::Result<std::shared_ptr<PgStore>> OpenStoreWithKeys(const std::string& database_url,
                                                         std::string_view keys, base::Clock clock) {
  // Keys that do not parse are reported before a pool is created.
  auto ring = secretbox::Keyring::Parse(keys);
  if (!ring) return base::Fail(ring.error());
  auto pool = ApplicationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  return std::make_shared<PgStore>(std::move(*pool), std::move(*ring),
                                   PgStoreOptions{.clock = std::move(clock)});
}

}  // namespace zolmer::account::testing
