/*
 * Reads the pool's limits from the environment, opens a store over the resulting pool and logs
 * slow statements. NewPgStore takes the keyring first, then builds the pool through
 * ApplicationPool, pings it and checks the schema before the store takes ownership of both. A
 * setting that is unset, malformed or out of range falls back to its default without an error, so
 * only the keyring, the pool and the database can make opening fail. SlowQueryTracer goes into the
 * pool's configuration and acts when a traced statement ends.
 */
#include "account/pgstore.h"

#include <fmt/format.h>

#include <cmath>

#include "account/migrations.h"
#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zolmer::account {
namespace {

// The largest value the server accepts for a timeout parameter.
constexpr std::int64_t kMaxServerTimeoutMs = 2147483647;
constexpr std::size_t kMaxLoggedStatement = 300;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks are only remembered, then written as one space before the next visible character, so
// leading and trailing ones vanish: "  SELECT\n  1 " becomes "SELECT 1".
std::string Normalize(std::string_view sql) {
  std::string out;
  out.reserve(std::min(sql.size(), kMaxLoggedStatement + 1));
  bool pending = false;
  for (char c : sql) {
    if (IsBlank(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
    // One byte over the limit proves that text was cut, so a statement of exactly 300 bytes gets
    // no ellipsis and a huge one is not read to its end.
    if (out.size() > kMaxLoggedStatement) break;
  }
  if (out.size() > kMaxLoggedStatement) {
    out.resize(kMaxLoggedStatement);
    out += "\u2026";
  }
  return out;
}

// A timeout the server can take: positive and within its maximum, else the default.
base::Duration ServerTimeout(const std::string& name, base::Duration def) {
  base::Duration d = EnvDuration(name, def);
  // Rounded up as PgMilliseconds does, so the number checked is the number sent; 600 hours is
  // 2160000000 ms, over the maximum, and gives the default.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > kMaxServerTimeoutMs ? def : d;
}

}  // namespace

std::int64_t EnvInt(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max) {
  auto v = base::ParseInt(base::TrimSpace(base::Getenv(name)));
  if (!v || *v < min || *v > max) return def;
  return *v;
}

base::Duration EnvDuration(const std::string& name, base::Duration def) {
  auto d = base::ParseDuration(base::TrimSpace(base::Getenv(name)));
  if (!d || d->count() <= 0) return def;
  return *d;
}

ApplicationPoolSettings ApplicationPoolSettingsFromEnv() {
  ApplicationPoolSettings s;
  s.max_conns = static_cast<int>(EnvInt("ZOLMER_DB_MAX_CONNS", 20, 2, 200));
  // Needs max_conns first: with a maximum of 5, a minimum of 8 is out of range and becomes 2, not
  // 5.
  s.min_conns = static_cast<int>(EnvInt("ZOLMER_DB_MIN_CONNS", 2, 0, s.max_conns));
  s.statement_timeout = ServerTimeout("ZOLMER_DB_STATEMENT_TIMEOUT", std::chrono::seconds(15));
  s.lock_timeout = ServerTimeout("ZOLMER_DB_LOCK_TIMEOUT", std::chrono::seconds(5));
  s.slow_query = EnvDuration("ZOLMER_DB_SLOW_QUERY", std::chrono::milliseconds(250));
  return s;
}

// Rounding down would turn 400 microseconds into 0, which PostgreSQL takes as no timeout at all;
// this gives "1ms".
std::string PgMilliseconds(base::Duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count()) + "ms";
}

base::Result<std::unique_ptr<PgPool>> ApplicationPool(const std::string& database_url) {
  const ApplicationPoolSettings s = ApplicationPoolSettingsFromEnv();
  PgPoolConfig config;
  config.conn.dsn = database_url;
  config.conn.params = {{"application_name", "zolmer-cloud"},
                        {"statement_timeout", PgMilliseconds(s.statement_timeout)},
                        {"lock_timeout", PgMilliseconds(s.lock_timeout)},
                        {"idle_in_transaction_session_timeout", "30s"},
                        // Times are read back as text; in UTC they parse without a zone table.
                        {"TimeZone", "UTC"}};
  config.conn.tracer = std::make_shared<SlowQueryTracer>(s.slow_query);
  config.max_conns = s.max_conns;
  config.min_conns = s.min_conns;
  return PgPool::New(std::move(config));
}

std::string SlowQueryTracer::Line(base::Duration elapsed, std::string_view command_tag,
                                  const std::optional<base::Error>& err, std::string_view sql) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format("postgres: slow query duration={} command={} error={} sql={}",
                     base::FormatDuration(ms), command_tag, err ? err->message() : "<nil>",
                     base::Quote(Normalize(sql)));
}

void SlowQueryTracer::TraceQueryEnd(const Trace& trace, std::string_view command_tag,
                                    const std::optional<base::Error>& err) {
  const auto elapsed = std::chrono::steady_clock::now() - trace.start;
  // Compares the unrounded time, so 249.6 ms stays unlogged at a threshold of 250 ms although Line
  // would show it as 250 ms.
  if (elapsed < threshold_) return;
  base::LogLine(Line(elapsed, command_tag, err, trace.sql));
}

PgStore::PgStore(std::unique_ptr<PgPool> pool, secretbox::Keyring secrets, PgStoreOptions options)
    : pool_(std::move(pool)), secrets_(std::move(secrets)), options_(std::move(options)) {}

PgStore::~PgStore() { Close(); }

void PgStore::Close() { pool_->Close(); }

base::Result<void> PgStore::Ping(const base::Context& ctx) { return pool_->Ping(ctx); }

PoolStats PgStore::PoolStats() const { return pool_->Stats(); }

// PostgreSQL timestamps hold microseconds; without the cut, a time ending in .123456789 would no
// longer equal itself after being stored and read back.
base::Time PgStore::Now() const {
  return base::NowFrom(options_.clock).Truncate(std::chrono::microseconds(1));
}

base::Result<std::unique_ptr<PgStore>> NewPgStore(const base::Context& ctx,
                                                  const std::string& database_url,
                                                  PgStoreOptions options) {
  auto keys = secretbox::FromEnvironment();
  if (!keys) return base::Fail(base::Error::Prefix(secretbox::kEnvelopeKeysEnv, keys.error()));
  auto pool = ApplicationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  // The first contact with the server, so an unreachable database is reported here, before the
  // schema is looked at.
  if (auto r = (*pool)->Ping(ctx); !r) {
    (*pool)->Close();
    return base::Fail(r.error());
  }
  if (auto r = CheckMigrationCompatibility(ctx, **pool); !r) {
    (*pool)->Close();
    return base::Fail(r.error());
  }
  return std::make_unique<PgStore>(std::move(*pool), std::move(*keys), std::move(options));
}

}  // namespace zolmer::account
