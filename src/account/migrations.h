#pragma once

// The schema migrations of the hosted product's PostgreSQL database and their runner. The files
// are embedded in the executable; each is applied once, in version order, in its own transaction,
// and recorded with its SHA-256 in schema_migrations. Several processes may run the runner at once:
// a session advisory lock admits one at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/pgconn.h"
#include "account/pgpool.h"
#include "base/context.h"
#include "base/embedded.h"
#include "base/error.h"

namespace zolmer::account {

namespace migrations {
// The embedded files of src/account/migrations, by file name.
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace migrations

// One migration file.
struct Migration {
  int version = 0;
  std::string name;      // the file name after the first underscore, without ".sql"
  std::string checksum;  // lower-case hexadecimal SHA-256 of the file's bytes
  std::string_view sql;
};

// Reads migrations from files (name and bytes): names other than "*.sql", and entries in
// subdirectories, are skipped; the rest must be NNNN_name.sql with versions 1, 2, 3, ... without
// gap or duplicate. The result is sorted by version.
base::Result<std::vector<Migration>> LoadMigrations(std::span<const base::EmbeddedFile> files);
// The migrations embedded in this executable.
base::Result<std::vector<Migration>> LoadMigrations();

// A database whose schema version does not match this executable's.
struct SchemaVersionError {
  std::int64_t current = 0;
  std::int64_t latest = 0;
  std::string Text() const;
  // The error value: its text is Text(), and it Is kSchemaVersionMismatch.
  base::Error ToError() const;
};
extern const base::Error kSchemaVersionMismatch;

// The schema state as recorded in schema_migrations.
struct MigrationState {
  std::int64_t current = 0;  // highest recorded version, 0 without the table
  std::int64_t latest = 0;   // number of embedded migrations
  // A recorded version beyond latest or below 1, or a recorded checksum that differs.
  bool dirty = false;
};

// The session advisory lock key of the runner ("WOBALMIG" read as a big-endian number).
inline constexpr std::int64_t kMigrationLockKey = 0x574F42414C4D4947;

// A pool for the runner: one connection, application_name "zolmer-migrate", statement timeout
// 5 minutes, lock timeout 30 seconds.
base::Result<std::unique_ptr<PgPool>> MigrationPool(const std::string& database_url);

// Applies every missing migration to the database.
base::Result<void> MigratePg(const base::Context& ctx, const std::string& database_url);
// As MigratePg, with a given set of migrations (tests).
base::Result<void> MigratePgWith(const base::Context& ctx, const std::string& database_url,
                                 const std::vector<Migration>& migrations);

// The schema state, on a runner's pool of its own.
base::Result<MigrationState> PgMigrationStatus(const base::Context& ctx,
                                               const std::string& database_url);
// The schema state on a pool the caller owns.
base::Result<MigrationState> MigrationStatus(const base::Context& ctx, PgPool& pool);
// Fails unless the database is exactly at this executable's schema version with an unmodified
// history.
base::Result<void> CheckMigrationCompatibility(const base::Context& ctx, PgPool& pool);

// The recorded versions and their checksums.
base::Result<std::map<std::int64_t, std::string>> AppliedMigrations(const base::Context& ctx,
                                                                    PgConn& conn);
base::Result<std::map<std::int64_t, std::string>> AppliedMigrations(const base::Context& ctx,
                                                                    PgPool& pool);

}  // namespace zolmer::account
