#include "migrate/migrate.h"

#include <fmt/format.h>

#include <chrono>

#include "account/migrations.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/stdio.h"

namespace zolmer::migrate {

base::Result<void> Run(const std::vector<std::string>& args, const Output& output) {
  std::string sub = "up";
  std::vector<std::string> rest = args;
  if (!rest.empty() && (rest[0] == "up" || rest[0] == "status")) {
    sub = rest[0];
    rest.erase(rest.begin());
  }
  base::FlagSet flags("migrate " + sub, base::FlagSet::OnError::kReturn);
  flags.SetOutput(output.err);
  // The default stays empty so that the listing never shows DATABASE_URL, which may carry the
  // password; the environment is read after parsing.
  std::string url;
  flags.StringVar(&url, "database-url", "", "PostgreSQL DSN (or DATABASE_URL)");
  if (auto r = flags.Parse(rest); !r) return base::Fail(r.error());
  // An unknown first word means "up", as it always has; say that it was ignored.
  if (!flags.Args().empty()) {
    output.err(fmt::format("zolmer migrate: ignoring arguments from {}; running {}\n",
                           base::Quote(flags.Args()[0]), sub));
  }
  if (!flags.IsSet("database-url")) url = base::Getenv("DATABASE_URL");
  if (url.empty()) return base::Fail("DATABASE_URL or -database-url is required");

  const auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
  if (sub == "up") {
    if (auto r = account::MigratePg(ctx, url); !r) return base::Fail(r.error());
  }
  auto st = account::PgMigrationStatus(ctx, url);
  if (!st) return base::Fail(st.error());
  if (st->dirty) return base::Fail("migration history checksum/version mismatch");
  if (sub == "status" && st->current != st->latest) {
    return base::Fail(account::SchemaVersionError{st->current, st->latest}.ToError());
  }
  output.out(fmt::format("database schema: current={} latest={}\n", st->current, st->latest));
  return {};
}

int Main(const std::vector<std::string>& args) {
  Output output{.out = base::WriteStdout, .err = base::WriteStderr};
  if (auto r = Run(args, output); !r) {
    base::WriteStderr("zolmer migrate: " + r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zolmer::migrate
