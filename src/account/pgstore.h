#pragma once

// PgStore: the durable PostgreSQL store. This file holds its foundation: construction (keyring,
// application pool, schema check), Close, Ping and the pool's statistics, plus the settings that
// the application pool reads from the environment and its slow-query log. The store keeps no
// state besides the pool and the keyring, and no in-process lock; several processes may share one
// database.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "account/pgconn.h"
#include "account/pgpool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "secretbox/keyring.h"

namespace zolmer::account {

struct PgStoreOptions {
  // The time the store stamps and compares where callers observe it; empty: the system clock.
  base::Clock clock;
};

class PgStore {
 public:
  PgStore(std::unique_ptr<PgPool> pool, secretbox::Keyring secrets, PgStoreOptions options);
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Refuses new work, waits for lent-out connections and closes them all.
  void Close();
  // Checks that one pooled connection answers.
  base::Result<void> Ping(const base::Context& ctx);
  account::PoolStats PoolStats() const;

  PgPool& pool() { return *pool_; }
  const secretbox::Keyring& secrets() const { return secrets_; }
  // The store clock's time cut to the microsecond, as the database keeps it.
  base::Time Now() const;

 private:
  std::unique_ptr<PgPool> pool_;
  secretbox::Keyring secrets_;
  PgStoreOptions options_;
};

// Opens the store on a database at this executable's schema version: the keyring from
// ZOLMER_ENVELOPE_KEYS, the application pool, a ping and the schema check. On failure nothing is
// left open.
base::Result<std::unique_ptr<PgStore>> NewPgStore(const base::Context& ctx,
                                                  const std::string& database_url,
                                                  PgStoreOptions options = {});

// The integer in the environment variable name (decimal, blanks trimmed) when it lies in
// [min, max]; otherwise def.
std::int64_t EnvInt(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max);
// The positive duration in the environment variable name ("250ms", "1m30s"); otherwise def.
base::Duration EnvDuration(const std::string& name, base::Duration def);

// The application pool's settings from the environment.
struct ApplicationPoolSettings {
  int max_conns = 20;
  int min_conns = 2;
  base::Duration statement_timeout = std::chrono::seconds(15);
  base::Duration lock_timeout = std::chrono::seconds(5);
  base::Duration slow_query = std::chrono::milliseconds(250);
};
ApplicationPoolSettings ApplicationPoolSettingsFromEnv();
// A duration as the server's run-time parameter: whole milliseconds rounded up and "ms".
std::string PgMilliseconds(base::Duration d);

// The application pool for database_url (no connection is opened yet).
base::Result<std::unique_ptr<PgPool>> ApplicationPool(const std::string& database_url);

// Logs every statement that takes at least threshold: its time, command tag, error and text
// (white space collapsed, cut at 300 bytes). Arguments are never logged.
class SlowQueryTracer : public PgQueryTracer {
 public:
  explicit SlowQueryTracer(base::Duration threshold) : threshold_(threshold) {}
  void TraceQueryEnd(const Trace& trace, std::string_view command_tag,
                     const std::optional<base::Error>& err) override;
  // The log line for a statement that took elapsed.
  static std::string Line(base::Duration elapsed, std::string_view command_tag,
                          const std::optional<base::Error>& err, std::string_view sql);

 private:
  base::Duration threshold_;
};

}  // namespace zolmer::account
