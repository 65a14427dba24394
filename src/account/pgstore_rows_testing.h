#pragma once

// Rows written straight into a PgStore's database for its tests: identities and bare workspaces
// made with plain INSERTs, and single-value reads of what a statement left in a column.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "account/pgstore.h"
#include "account/pgstore_sql.h"

namespace zolmer::account::testing {

// Runs one statement, failing the test on an error.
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

// A free workspace whose owner identity has the workspace's id, as the store creates them.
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

}  // namespace zolmer::account::testing
