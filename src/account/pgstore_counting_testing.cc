#include "account/pgstore_counting_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "account/pgstore_sql.h"
#include "secretbox/keyring.h"

namespace zolmer::account::testing {

PgRows CountedDatabase::Query(std::string_view statement, const PgParams& params) const {
  auto rows = sql->pool().Exec(pgsql::OperationContext(), statement, params);
  EXPECT_TRUE(rows.has_value()) << statement << ": " << rows.error().message();
  return rows ? std::move(*rows) : PgRows();
}

CountedDatabase NewCountedDatabase(base::Clock clock) {
  auto die = [](std::string_view what, const base::Error& err) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 err.message().c_str());
    std::abort();
  };
  CountedDatabase db;
  auto url = FreshDatabase();
  if (!url) die("test database", url.error());
  db.url = *url;
  auto base_pool = ApplicationPool(db.url);
  if (!base_pool) die("test pool", base_pool.error());
  PgPoolConfig config = (*base_pool)->config();
  db.counter = std::make_shared<StatementCounter>();
  config.conn.tracer = db.counter;
  auto pool = PgPool::New(std::move(config));
  if (!pool) die("test pool", pool.error());
  auto keys = secretbox::Keyring::Parse(kTestEnvelopeKeys);
  if (!keys) die("test keys", keys.error());
  db.store = std::make_shared<PgStore>(std::move(*pool), std::move(*keys),
                                       PgStoreOptions{.clock = std::move(clock)});
  auto side = OpenTestStore(db.url);
  if (!side) die("side store", side.error());
  db.sql = *side;
  return db;
}

}  // namespace zolmer::account::testing
