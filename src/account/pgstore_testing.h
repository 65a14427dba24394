#pragma once

// A PgStore on a fresh database of the test run's PostgreSQL server, for the store contract suites
// and the PostgreSQL store's own tests. Each call clones a new database from the migrated template,
// so cases never see each other's rows.

#include <memory>
#include <optional>
#include <string>

#include "account/contract/fixture.h"
#include "account/pgstore.h"
#include "base/clock.h"
#include "base/error.h"
#include "secretbox/keyring.h"

namespace zolmer::account::testing {

// The envelope keys the test stores seal with ("k1", 32 bytes).
inline constexpr std::string_view kTestEnvelopeKeys =
    "k1:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// A fresh database: its URL.
base::Result<std::string> FreshDatabase();
// A store over database_url with the test keys and the clock (empty: the system clock).
base::Result<std::shared_ptr<PgStore>> OpenTestStore(const std::string& database_url,
                                                     base::Clock clock = {});
// A store over a fresh database; aborts the test binary when the server is unreachable, since a
// missing database is an error, never a skip.
std::shared_ptr<PgStore> NewTestStore(base::Clock clock = {});

}  // namespace zolmer::account::testing

namespace zolmer::account {

// The PostgreSQL store as the contract suites see it. Audit events are numbered by one global
// sequence with no per-workspace cap, GetSession touches a session coarsely, a payment customer id
// belongs to at most one workspace (accounts_stripe_customer_unique), and usage counters belong
// to existing workspaces (a foreign key). Privacy exports are the database's jsonb document
// (schema version 2), one deletion per workspace is open at a time (privacy_delete_active), failed
// runs are retried with a growing wait, and a job keeps its last failure text.
struct PgStoreFactory {
  static constexpr contract::StoreTraits kTraits{.audit_numbers_per_account = false,
                                                 .session_touch_every_lookup = false,
                                                 .stripe_customer_shared = false,
                                                 .usage_for_unknown_accounts = false,
                                                 .session_put_replaces_created_at = false,
                                                 .privacy_export_v1 = false,
                                                 .privacy_deletions_stack = false,
                                                 .privacy_failure_is_final = false,
                                                 .privacy_job_hides_error = false};
  static std::shared_ptr<Store> New(base::Clock clock) {
    return testing::NewTestStore(std::move(clock));
  }
  // Cases that need store operations this store does not offer yet, by case name.
  static std::optional<std::string> Excluded(std::string_view case_name);
};

}  // namespace zolmer::account
