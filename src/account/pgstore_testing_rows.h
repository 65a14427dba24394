#pragma once

// Rows written and read past the store's operations, for the PostgreSQL store's own tests: a
// workspace inserted directly, one text read back as psql would show it, and a store that seals
// with other keys.

#include <memory>
#include <string>
#include <vector>

#include "account/pgstore.h"
#include "base/clock.h"
#include "base/error.h"

namespace zolmer::account::testing {

// Inserts a workspace (and its owner identity) with the slug and plan "free"; returns its id.
// Fails the current test on an error.
std::string InsertWorkspace(PgStore& store, const std::string& slug);
// The first column of the first row of the statement; "" for no row or NULL. Fails the current
// test on an error.
std::string QueryText(PgStore& store, const std::string& sql,
                      const std::vector<std::string>& params = {});
// A store over database_url that seals with these envelope keys.
base::Result<std::shared_ptr<PgStore>> OpenStoreWithKeys(const std::string& database_url,
                                                         std::string_view keys,
                                                         base::Clock clock = {});

}  // namespace zolmer::account::testing
