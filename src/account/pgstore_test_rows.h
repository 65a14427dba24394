#pragma once

// Rows written and read with plain statements in the PostgreSQL store's own tests: fixtures the
// store's operations do not make, checks of what a table holds, and a store that seals with other
// keys.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "base/clock.h"
#include "base/error.h"

namespace zolmer::account::testing {

// Runs one statement; fails the test (and answers empty rows) when it fails.
inline PgRows Sql(PgStore& store, std::string_view sql, const PgParams& params = {}) {
  auto rows = store.pool().Exec(pgsql::OperationContext(), sql, params);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message();
  return rows ? std::move(*rows) : PgRows();
}

// The text of the first column of the first row ("" when there is none).
inline std::string SqlText(PgStore& store, std::string_view sql, const PgParams& params = {}) {
  PgRows rows = Sql(store, sql, params);
  return rows.Size() > 0 ? rows.Str(0, 0) : std::string();
}

// An identity with this id and e-mail.
inline void InsertIdentity(PgStore& store, std::string_view id, std::string_view email) {
  Sql(store, "INSERT INTO identities (id, email, created_at, updated_at) VALUES ($1, $2, $3, $3)",
      {pgsql::Text(id), pgsql::Text(email), pgsql::Time(store.Now())});
}

// A free workspace whose owner identity has the workspace's id, as the store creates them, with
// the owner's membership row.
inline void InsertWorkspace(PgStore& store, std::string_view id, std::string_view email = "") {
  const std::string address =
      email.empty() ? std::string(id) + "@workspace.invalid" : std::string(email);
  InsertIdentity(store, id, address);
  Sql(store,
      "INSERT INTO accounts (id, email, slug, plan, created_at, identity_id) "
      "VALUES ($1, $2, $1, 'free', $3, $1)",
      {pgsql::Text(id), pgsql::TextOrNull(email), pgsql::Time(store.Now())});
  Sql(store,
      "INSERT INTO account_identities (account_id, identity_id, role, status, created_at) "
      "VALUES ($1, $1, 'owner', 'active', $2)",
      {pgsql::Text(id), pgsql::Time(store.Now())});
}

// A workspace row with its owner identity; the id doubles as slug.
inline void InsertAccount(PgStore& store, std::string_view id, std::string_view plan = "free") {
  Sql(store, "INSERT INTO identities (id, email) VALUES ($1, $1 || '@owner.invalid')",
      {pgsql::Text(id)});
  Sql(store,
      "INSERT INTO accounts (id, slug, plan, created_at, identity_id) "
      "VALUES ($1, $1, $2, now(), $1)",
      {pgsql::Text(id), pgsql::Text(plan)});
}

// The workspace holds the public name from now on.
inline void InsertName(PgStore& store, std::string_view account_id, std::string_view name) {
  Sql(store, "INSERT INTO names (name, account_id) VALUES ($1, $2)",
      {pgsql::Text(name), pgsql::Text(account_id)});
}

inline void DeleteName(PgStore& store, std::string_view name) {
  Sql(store, "DELETE FROM names WHERE name = $1", {pgsql::Text(name)});
}

// A free workspace under a fresh random id with this slug, and its owner identity; returns the id
// ("" after failing the test).
std::string InsertNewWorkspace(PgStore& store, std::string_view slug);

// A store over database_url that seals with these envelope keys.
base::Result<std::shared_ptr<PgStore>> OpenStoreWithKeys(const std::string& database_url,
                                                         std::string_view keys,
                                                         base::Clock clock = {});

}  // namespace zolmer::account::testing
