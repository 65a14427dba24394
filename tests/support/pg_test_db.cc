#include "support/pg_test_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "account/pgconn.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/random.h"

namespace zolmer::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The keeper this process started for itself (a binary run by hand); stopped at exit.
struct OwnKeeper {
  pid_t pid = -1;
  std::string state;
  ~OwnKeeper() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    std::error_code ec;
    std::filesystem::remove(state + ".log", ec);
  }
};

OwnKeeper own_keeper;

// The databases this process made, dropped when its tests have run (before its own keeper stops):
// a run clones hundreds of them, and leaving them all to the server's shutdown makes removing its
// data directory outlast the fixture's cleanup. A connection still open is ended by FORCE. The drop
// runs from a test environment's TearDown, while libpq and everything else it uses are still
// alive; a static destructor would race their own destructors.
struct CreatedDatabases {
  std::mutex mu;
  std::string admin_url;
  std::vector<std::string> names;
  void Add(const std::string& admin, const std::string& name) {
    std::lock_guard lock(mu);
    admin_url = admin;
    names.push_back(name);
  }
  void DropAll() {
    std::lock_guard lock(mu);
    if (names.empty()) return;
    const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto conn = account::PgConn::Open(ctx, {.dsn = admin_url});
    if (conn) {
      for (const auto& name : names) {
        (void)(*conn)->Exec(ctx, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
      }
    }
    names.clear();
  }
};

CreatedDatabases created_databases;

struct DropCreatedDatabases : ::testing::Environment {
  void TearDown() override { created_databases.DropAll(); }
};

// gtest owns the environment; registering it at load time puts it in every test binary that
// links this library, before any test can make a database.
[[maybe_unused]] const auto* const drop_created_databases =
    ::testing::AddGlobalTestEnvironment(new DropCreatedDatabases);

base::Result<PgServerInfo> StartOwn() {
  char tmpl[] = "/tmp/zpgstate-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return base::Fail("mkstemp failed");
  ::close(fd);
  std::string state = tmpl;
  std::filesystem::remove(state);
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail("fork failed");
  if (pid == 0) {
    const std::string w = std::to_string(::getppid());
    const std::string log = state + ".log";
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(ZOLMER_PG_FIXTURE, ZOLMER_PG_FIXTURE, "serve", state.c_str(), w.c_str(), nullptr);
    ::_exit(127);
  }
  own_keeper.pid = pid;
  own_keeper.state = state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(state)) return PgServerInfo::Parse(Slurp(state));
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      own_keeper.pid = -1;
      return base::Fail("the test PostgreSQL server did not start: " + Slurp(state + ".log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Fail("the test PostgreSQL server did not start in time");
}

base::Result<std::string> NewName() {
  auto r = base::RandomBytes(8);
  if (!r) return base::Fail(r.error());
  return "zt_" + base::HexEncode(*r);
}

}  // namespace

base::Result<PgServerInfo> PgTestServer() {
  static std::mutex mu;
  static std::optional<base::Result<PgServerInfo>> server;
  std::lock_guard lock(mu);
  if (!server) {
    if (auto state = base::LookupEnv("ZOLMER_TEST_PG_STATE")) {
      std::string text = Slurp(*state);
      if (text.empty()) {
        server = base::Fail("the test run's PostgreSQL server is not running (no " + *state + ")");
      } else {
        server = PgServerInfo::Parse(text);
      }
    } else {
      server = StartOwn();
    }
  }
  return *server;
}

base::Result<std::string> PgTestDatabase() {
  auto info = PgTestServer();
  if (!info) return base::Fail(info.error());
  auto name = NewName();
  if (!name) return base::Fail(name.error());
  if (auto r = PgCreateDatabase(info->Url("postgres"), *name, std::string(kPgTemplateDatabase));
      !r) {
    return base::Fail(r.error());
  }
  created_databases.Add(info->Url("postgres"), *name);
  return info->Url(*name);
}

base::Result<std::string> PgEmptyDatabase() {
  auto info = PgTestServer();
  if (!info) return base::Fail(info.error());
  auto name = NewName();
  if (!name) return base::Fail(name.error());
  if (auto r = PgCreateDatabase(info->Url("postgres"), *name); !r) return base::Fail(r.error());
  created_databases.Add(info->Url("postgres"), *name);
  return info->Url(*name);
}

}  // namespace zolmer::testing
