#pragma once

// A throw-away PostgreSQL server for tests: initdb into a fresh temporary directory, a unix socket
// in a short directory and a free loopback port. The server programs are found through
// `pg_config --bindir`; when the tests run as root they run as the `postgres` account, which then
// owns the directory. Never the machine's own cluster.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::testing {

// Where a running test server is.
struct PgServerInfo {
  int port = 0;
  std::string dir;      // temporary directory (socket, logs, data/)
  std::string bin_dir;  // server programs
  bool as_postgres = false;
  int owner_pid = 0;  // the process that stops the server (the fixture's watchdog)

  std::string Url(std::string_view db) const;
  std::string Serialize() const;
  static base::Result<PgServerInfo> Parse(std::string_view text);
};

class PgServer {
 public:
  // Creates and starts a new server.
  static base::Result<std::unique_ptr<PgServer>> Start();
  // Stops the server and removes its directory.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const PgServerInfo& info() const { return info_; }
  std::string Url(std::string_view db) const { return info_.Url(db); }

  // Stops the server (fast shutdown: clients are disconnected) and starts it again on the same
  // port.
  base::Result<void> Restart();
  base::Result<void> Stop();

 private:
  PgServer() = default;
  base::Result<void> StartServer();
  PgServerInfo info_;
  bool running_ = false;
};

// Creates the database name on the server at admin_url, from template (empty: the default).
base::Result<void> PgCreateDatabase(const std::string& admin_url, const std::string& name,
                                    const std::string& template_name = "");

// The name of the migrated template database that test databases are cloned from.
inline constexpr std::string_view kPgTemplateDatabase = "zolmer_template";

}  // namespace zolmer::testing
