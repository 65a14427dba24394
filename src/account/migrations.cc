/*
 * Turns the embedded SQL files into an ordered list, compares it with the versions and checksums
 * recorded in schema_migrations, and applies what is missing. LoadMigrations builds the list and
 * MigratePgWith runs it on one connection. MigrationStatus makes the same comparison without
 * changing the database, and CheckMigrationCompatibility turns its result into success or an
 * error. Both comparisons index the list by version minus one, so they depend on LoadMigrations
 * having refused gaps and duplicates.
 */
#include "account/migrations.h"

#include <fmt/format.h>

#include <algorithm>

#include "account/sha256.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/time.h"

namespace zolmer::account {
namespace {

// Bound on the unlock that runs on every way out, whatever became of the caller's context.
constexpr auto kUnlockTimeout = std::chrono::seconds(10);

// IF NOT EXISTS lets each run issue this statement. The primary key keeps a version from being
// recorded twice.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version integer PRIMARY KEY, name text NOT NULL, checksum text NOT NULL, "
    "applied_at timestamptz NOT NULL)";
constexpr std::string_view kSelectApplied =
    "SELECT version, checksum FROM schema_migrations ORDER BY version";
constexpr std::string_view kInsertApplied =
    "INSERT INTO schema_migrations(version,name,checksum,applied_at) VALUES($1,$2,$3,$4)";

// A template so that it reads through a pool or through one given connection. The runner needs the
// latter: it must read on the session that holds the lock.
template <typename Q>
base::Result<std::map<std::int64_t, std::string>> ReadApplied(const base::Context& ctx, Q& q) {
  auto rows = q.Exec(ctx, kSelectApplied);
  if (!rows) return base::Fail(rows.error());
  std::map<std::int64_t, std::string> out;
  for (int i = 0; i < rows->Size(); ++i) {
    auto v = rows->Int(i, 0);
    if (!v) return base::Fail(v.error());
    out[*v] = rows->Str(i, 1);
  }
  return out;
}

}  // namespace

const base::Error kSchemaVersionMismatch = base::Error::New("database schema is incompatible");

std::string SchemaVersionError::Text() const {
  if (current < latest) {
    return fmt::format("database schema is behind: current={} required={}; run `zolmer migrate up`",
                       current, latest);
  }
  if (current > latest) {
    return fmt::format(
        "database schema is ahead: current={} supported={}; deploy a compatible Zolmer version",
        current, latest);
  }
  // Neither behind nor ahead: equal versions get the general text.
  return "database schema is incompatible";
}

base::Error SchemaVersionError::ToError() const {
  return base::Error::Wrap(Text(), kSchemaVersionMismatch);
}

base::Result<std::vector<Migration>> LoadMigrations(std::span<const base::EmbeddedFile> files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".sql") continue;
    // The first underscore ends the version, so the name may contain more: "0002_second_step.sql"
    // gives version 2 and name "second_step".
    const auto us = name.find('_');
    if (us == std::string_view::npos) {
      return base::Fail(fmt::format("migration {} must be NNNN_name.sql", base::Quote(name)));
    }
    auto version = base::Atoi(name.substr(0, us));
    // The upper bound keeps the cast to int below in range.
    if (!version || *version < 1 || *version > 1'000'000'000) {
      return base::Fail(fmt::format("migration {} has invalid version", base::Quote(name)));
    }
    std::string_view rest = name.substr(us + 1);
    // Drops ".sql", which was checked above. The suffix contains no underscore, so it lies wholly
    // within rest.
    rest.remove_suffix(4);
    // sql is a view of the file's bytes, which must therefore outlive the Migration.
    out.push_back(Migration{.version = static_cast<int>(*version),
                            .name = std::string(rest),
                            .checksum = Sha256Hex(f.data),
                            .sql = f.data});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 0; i < out.size(); ++i) {
    // After sorting, this one comparison catches a wrong start, a gap and a duplicate: versions 1,
    // 1 fail at position 2, and 1, 2, 4 at position 3.
    if (out[i].version != static_cast<int>(i + 1)) {
      return base::Fail(fmt::format("migrations must be contiguous: got version {} at position {}",
                                    out[i].version, i + 1));
    }
  }
  if (out.empty()) return base::Fail("no embedded migrations");
  return out;
}

base::Result<std::vector<Migration>> LoadMigrations() {
  return LoadMigrations(migrations::EmbeddedFiles());
}

base::Result<std::unique_ptr<PgPool>> MigrationPool(const std::string& database_url) {
  PgPoolConfig config;
  config.conn.dsn = database_url;
  config.conn.params = {{"application_name", "zolmer-migrate"},
                        {"statement_timeout", "5min"},
                        {"lock_timeout", "30s"}};
  config.max_conns = 1;
  config.min_conns = 0;
  return PgPool::New(std::move(config));
}

base::Result<std::map<std::int64_t, std::string>> AppliedMigrations(const base::Context& ctx,
                                                                    PgConn& conn) {
  return ReadApplied(ctx, conn);
}

base::Result<std::map<std::int64_t, std::string>> AppliedMigrations(const base::Context& ctx,
                                                                    PgPool& pool) {
  return ReadApplied(ctx, pool);
}

base::Result<void> MigratePg(const base::Context& ctx, const std::string& database_url) {
  if (auto ok = PgCheckDSN(database_url); !ok) return base::Fail(ok.error());
  auto migrations = LoadMigrations();
  if (!migrations) return base::Fail(migrations.error());
  return MigratePgWith(ctx, database_url, *migrations);
}

// Takes the lock, creates the history table if needed, checks the recorded history and only then
// applies what is missing. The lock belongs to the session, so everything runs on the one leased
// connection. The migrations must be numbered 1, 2, 3, ... in order, as LoadMigrations returns
// them.
base::Result<void> MigratePgWith(const base::Context& ctx, const std::string& database_url,
                                 const std::vector<Migration>& migrations) {
  auto pool = MigrationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  auto lease = (*pool)->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  PgConn& conn = **lease;
  const PgParams key{std::to_string(kMigrationLockKey)};
  // Locking before the history is read means that a runner that had to wait sees what the previous
  // one recorded, and does not apply it again.
  if (auto r = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", key); !r) return base::Fail(r.error());
  // Declared after lease and key, so it is destroyed before them, while the connection is still
  // held.
  struct Unlock {
    PgConn& conn;
    const PgParams& key;
    ~Unlock() {
      (void)conn.Exec(base::Context::Background().WithTimeout(kUnlockTimeout),
                      "SELECT pg_advisory_unlock($1)", key);
    }
  } unlock{conn, key};

  if (auto r = conn.Exec(ctx, kCreateTable); !r) return base::Fail(r.error());
  auto applied = ReadApplied(ctx, conn);
  if (!applied) return base::Fail(applied.error());
  const auto latest = static_cast<std::int64_t>(migrations.size());
  // The full history is checked before the first migration runs, so a mismatch leaves the schema
  // as it was.
  for (const auto& [version, checksum] : *applied) {
    if (version > latest) return base::Fail(SchemaVersionError{version, latest}.ToError());
    if (version < 1) {
      return base::Fail(fmt::format("migration history records unknown version {}", version));
    }
    const Migration& m = migrations[static_cast<std::size_t>(version - 1)];
    if (checksum != m.checksum) {
      return base::Fail(fmt::format("migration {:04d} checksum mismatch: database={} binary={}",
                                    version, checksum, m.checksum));
    }
  }
  for (const Migration& m : migrations) {
    // Membership decides, not the highest version: with 1 and 3 recorded, 2 is still applied.
    if (applied->contains(m.version)) continue;
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error::Wrap(
          fmt::format("apply migration {:04d}_{}: {}", m.version, m.name, cause.message()), cause));
    };
    if (auto r = conn.Exec(ctx, "BEGIN"); !r) return base::Fail(r.error());
    auto run = conn.ExecScript(ctx, m.sql);
    // The record is written in the script's own transaction, so the two are kept or lost together.
    // If the script failed, its error is carried over and both failures share the rollback below.
    base::Result<PgRows> rec = run ? conn.Exec(ctx, kInsertApplied,
                                               {std::to_string(m.version), m.name, m.checksum,
                                                base::FormatRFC3339Nano(base::Now())})
                                   : base::Result<PgRows>(base::Fail(run.error()));
    if (!rec) {
      // A broken connection cannot carry a ROLLBACK; the server drops the open transaction when
      // the session ends.
      if (!conn.Broken()) {
        (void)conn.Exec(base::Context::Background().WithTimeout(kUnlockTimeout), "ROLLBACK");
      }
      return fail(rec.error());
    }
    auto commit = conn.Exec(ctx, "COMMIT");
    if (!commit) return fail(commit.error());
    // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error.
    // Without this check such a migration would pass as applied.
    if (commit->CommandTag() == "ROLLBACK") {
      return fail(base::Error::New("commit unexpectedly resulted in rollback"));
    }
  }
  return {};
}

base::Result<MigrationState> MigrationStatus(const base::Context& ctx, PgPool& pool) {
  auto migrations = LoadMigrations();
  if (!migrations) return base::Fail(migrations.error());
  MigrationState st;
  st.latest = static_cast<std::int64_t>(migrations->size());
  // Selecting from a missing table would be an error, so its existence is asked first. A database
  // without it reports current 0 and is not dirty.
  auto exists = pool.Exec(ctx, "SELECT to_regclass('public.schema_migrations') IS NOT NULL");
  if (!exists) return base::Fail(exists.error());
  if (exists->Size() == 0 || !exists->Bool(0, 0)) return st;
  auto applied = AppliedMigrations(ctx, pool);
  if (!applied) return base::Fail(applied.error());
  for (const auto& [version, checksum] : *applied) {
    st.current = std::max(st.current, version);
    // Such a version has no entry in the list, so it must be passed over before the index below.
    if (version > st.latest || version < 1) {
      st.dirty = true;
      continue;
    }
    if (checksum != (*migrations)[static_cast<std::size_t>(version - 1)].checksum) st.dirty = true;
  }
  return st;
}

base::Result<MigrationState> PgMigrationStatus(const base::Context& ctx,
                                               const std::string& database_url) {
  auto pool = MigrationPool(database_url);
  if (!pool) return base::Fail(pool.error());
  return MigrationStatus(ctx, **pool);
}

base::Result<void> CheckMigrationCompatibility(const base::Context& ctx, PgPool& pool) {
  auto st = MigrationStatus(ctx, pool);
  if (!st) return base::Fail(st.error());
  // Tested first, so a database at version 14 under a limit of 13 gets this message: a version
  // beyond latest also makes the history dirty.
  if (st->dirty) {
    return base::Fail("database migration history has unknown versions or modified checksums");
  }
  if (st->current == st->latest) return {};
  return base::Fail(SchemaVersionError{st->current, st->latest}.ToError());
}

}  // namespace zolmer::account
