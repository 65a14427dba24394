/*
 * Builds stores for tests in steps that also work alone: FreshDatabase gives a URL, OpenTestStore
 * turns a URL into a store that has answered a ping, and NewTestStore chains the two. The first
 * two hand errors back to the caller, while NewTestStore returns a bare pointer and so prints the
 * error and ends the process. The contract suites reach NewTestStore through PgStoreFactory.
 */
#include "account/pgstore_testing.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/pg_test_db.h"

namespace zolmer::account::testing {

base::Result<std::string> FreshDatabase() { return zolmer::testing::PgTestDatabase(); }

base::Result<std::shared_ptr<PgStore>> OpenTestStore(const std::string& database_url,
                                                     base::Clock clock) {
  auto keys = secretbox::Keyring::Parse(kTestEnvelopeKeys);
  if (!keys) return base::Fail(keys.error());
  auto pool = ApplicationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  auto store = std::make_shared<PgStore>(std::move(*pool), std::move(*keys),
                                         PgStoreOptions{.clock = std::move(clock)});
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  // The ping brings a connection failure out here, with its own error, and not in the first
  // operation of some test.
  if (auto ok = store->Ping(ctx); !ok) return base::Fail(ok.error());
  return store;
}

std::shared_ptr<PgStore> NewTestStore(base::Clock clock) {
  auto url = FreshDatabase();
  if (!url) {
    std::fprintf(stderr, "test database: %s\n", url.error().message().c_str());
    std::abort();
  }
  auto store = OpenTestStore(*url, std::move(clock));
  if (!store) {
    std::fprintf(stderr, "test store: %s\n", store.error().message().c_str());
    std::abort();
  }
  return *store;
}

}  // namespace zolmer::account::testing

namespace zolmer::account {

std::optional<std::string> PgStoreFactory::Excluded(std::string_view case_name) {
  // case name -> what it needs that the store does not offer yet
  static const std::map<std::string_view, std::string_view> kExcluded = {};
  // The table has no entries, so each lookup ends in nullopt; an entry added to it would make this
  // return its reason.
  auto it = kExcluded.find(case_name);
  if (it == kExcluded.end()) return std::nullopt;
  return std::string(it->second);
}

}  // namespace zolmer::account
