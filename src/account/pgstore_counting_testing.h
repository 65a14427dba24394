#pragma once

// Test helpers for the PostgreSQL store's own cases: a store whose pool counts the statements it
// sends, and plain SQL on the same database through a second store, as an operator's psql would.

#include <atomic>
#include <memory>
#include <string>

#include "account/pgstore.h"
#include "account/pgstore_testing.h"
#include "base/clock.h"

namespace zolmer::account::testing {

class StatementCounter : public PgQueryTracer {
 public:
  void TraceQueryEnd(const Trace&, std::string_view, const std::optional<base::Error>&) override {
    count_.fetch_add(1);
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// Two stores on one fresh database: `store` counts its statements in `counter`; `sql` is for
// reading and changing rows behind the store's back.
struct CountedDatabase {
  std::string url;
  std::shared_ptr<PgStore> store;
  std::shared_ptr<StatementCounter> counter;
  std::shared_ptr<PgStore> sql;

  // Runs one statement on the side store; fails the test when it fails.
  PgRows Query(std::string_view statement, const PgParams& params = {}) const;
  // The statements the counted store sent while fn ran.
  template <typename Fn>
  int Statements(Fn&& fn) const {
    const int before = counter->count();
    fn();
    return counter->count() - before;
  }
};
CountedDatabase NewCountedDatabase(base::Clock clock = {});

}  // namespace zolmer::account::testing
