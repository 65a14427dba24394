/*
 * Makes a bare workspace and a store with chosen envelope keys. The rows are written by separate
 * statements, so each stands on its own; the store is put together from keyring, pool and clock
 * without a ping.
 */
#include "account/pgstore_test_rows.h"

#include <gtest/gtest.h>

#include "account/pgstore_sql.h"
#include "account/rules.h"

namespace zolmer::account::testing {

std::string InsertNewWorkspace(PgStore& store, std::string_view slug) {
  auto id = RandID();
  EXPECT_TRUE(id.has_value());
  if (!id) return "";
  // The identity comes first because the account row refers to it through identity_id; both rows
  // share the one random id.
  Sql(store,
      "INSERT INTO identities (id, email, created_at, updated_at) "
      "VALUES ($1, $1 || '@workspace.invalid', $2, $2)",
      {pgsql::Text(*id), pgsql::Time(store.Now())});
  Sql(store,
      "INSERT INTO accounts (id, slug, plan, created_at, identity_id) "
      "VALUES ($1, $2, 'free', $3, $1)",
      {pgsql::Text(*id), pgsql::Text(slug), pgsql::Time(store.Now())});
  return *id;
}

base::Result<std::shared_ptr<PgStore>> OpenStoreWithKeys(const std::string& database_url,
                                                         std::string_view keys, base::Clock clock) {
  // The keys are parsed before a pool is made, so malformed keys fail without touching the
  // database.
  auto ring = secretbox::Keyring::Parse(keys);
  if (!ring) return base::Fail(ring.error());
  auto pool = ApplicationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  return std::make_shared<PgStore>(std::move(*pool), std::move(*ring),
                                   PgStoreOptions{.clock = std::move(clock)});
}

}  // namespace zolmer::account::testing
