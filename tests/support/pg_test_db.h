#pragma once

// Databases for tests on the test run's PostgreSQL server. Under ctest the server is the one the
// fixture started (its state file is named by ZOLMER_TEST_PG_STATE); a test binary run by hand
// starts a server of its own, which goes when the binary exits. A missing server is an error,
// never a skip.

#include <string>

#include "base/error.h"
#include "support/pg_server.h"

namespace zolmer::testing {

// The running server of this test run.
base::Result<PgServerInfo> PgTestServer();
// A new database cloned from the migrated template (the schema at the latest version): its URL.
base::Result<std::string> PgTestDatabase();
// A new database without any schema: its URL.
base::Result<std::string> PgEmptyDatabase();

}  // namespace zolmer::testing
