// The test server's keeper, one per test run:
//   pg_fixture start STATE   starts a keeper for the calling process (ctest) and returns once the
//                            server is up and STATE describes it
//   pg_fixture stop STATE    stops the keeper named in STATE, which stops the server
//   pg_fixture serve STATE PID
//                            the keeper itself: starts the server, creates the migrated template
//                            database, writes STATE, and stops and removes everything when it is
//                            told to or when process PID has gone, whichever comes first
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "account/migrations.h"
#include "support/pg_server.h"

namespace {

using zolmer::testing::PgServer;
using zolmer::testing::PgServerInfo;

std::atomic<bool> stop_requested{false};

void OnSignal(int) { stop_requested = true; }

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Serve(const std::string& state, pid_t watch) {
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGHUP, OnSignal);
  auto server = PgServer::Start();
  if (!server) {
    std::fprintf(stderr, "pg_fixture: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string admin = (*server)->Url("postgres");
  const std::string tmpl(zolmer::testing::kPgTemplateDatabase);
  if (auto r = zolmer::testing::PgCreateDatabase(admin, tmpl); !r) {
    std::fprintf(stderr, "pg_fixture: create template: %s\n", r.error().message().c_str());
    return 1;
  }
  auto ctx = zolmer::base::Context::Background().WithTimeout(std::chrono::minutes(2));
  if (auto r = zolmer::account::MigratePg(ctx, (*server)->Url(tmpl)); !r) {
    std::fprintf(stderr, "pg_fixture: migrate template: %s\n", r.error().message().c_str());
    return 1;
  }
  PgServerInfo info = (*server)->info();
  info.owner_pid = ::getpid();
  {
    std::ofstream out(state + ".tmp", std::ios::trunc);
    out << info.Serialize();
  }
  std::filesystem::rename(state + ".tmp", state);
  while (!stop_requested && Alive(watch)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  std::filesystem::remove(state, ec);
  server->reset();
  return 0;
}

int Start(const std::string& self, const std::string& state) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(state).parent_path(), ec);
  std::filesystem::remove(state, ec);
  const pid_t watch = ::getppid();
  const std::string log = state + ".log";
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setsid();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (int i = 3; i < 1024; ++i) ::close(i);
    const std::string w = std::to_string(watch);
    ::execl(self.c_str(), self.c_str(), "serve", state.c_str(), w.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(state)) {
      std::printf("test PostgreSQL server ready: %s", Slurp(state).c_str());
      return 0;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "pg_fixture: the test server did not come up:\n%s\n", Slurp(log).c_str());
  ::kill(pid, SIGTERM);
  return 1;
}

int Stop(const std::string& state) {
  auto info = PgServerInfo::Parse(Slurp(state));
  if (!info) {
    std::fprintf(stderr, "pg_fixture: no running test server in %s\n", state.c_str());
    return 0;
  }
  ::kill(info->owner_pid, SIGTERM);
  // The keeper stops the server (up to a minute) and then removes its data directory, which after
  // a whole test run holds a database per case: allow for both on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (Alive(info->owner_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Alive(info->owner_pid) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(argv[2], static_cast<pid_t>(std::atoi(argv[3])));
  if (mode == "start" && argc == 3) return Start(argv[0], argv[2]);
  if (mode == "stop" && argc == 3) return Stop(argv[2]);
  std::fprintf(stderr, "usage: pg_fixture start|stop STATE | serve STATE PID\n");
  return 2;
}
