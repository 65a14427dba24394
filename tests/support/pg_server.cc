/*
 * Creates and runs a throwaway PostgreSQL server whose data, logs and socket live in one temporary
 * directory. Start finds the server programs, runs initdb and hands over to StartServer; Stop and
 * Restart keep the data, and the destructor removes the directory. PgServerInfo holds what is
 * needed to reach the server and passes through Serialize and Parse as text, so that another
 * process can use it. PostgreSQL refuses to run as root, so under root its programs run as the
 * postgres account.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "account/pgconn.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zolmer::testing {
namespace {

std::string Trim(std::string s) { return std::string(base::TrimSpace(s)); }

base::Result<std::string> ServerBinDir() {
  FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r");
  if (p == nullptr) return base::Fail("cannot run pg_config");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int st = ::pclose(p);
  out = Trim(out);
  if (st != 0 || out.empty()) {
    return base::Fail(
        "pg_config --bindir failed: is PostgreSQL installed (libpq-dev, postgresql)?");
  }
  // pg_config can be installed without the server, so its success alone does not prove that initdb
  // is there.
  if (!std::filesystem::exists(std::filesystem::path(out) / "initdb")) {
    return base::Fail("no initdb in " + out + ": the postgresql server package is missing");
  }
  return out;
}

// The port is free only at the moment of asking, since the socket is closed before returning;
// StartServer copes by trying again. Returns 0 on failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Runs a program to completion, as the postgres account when asked, with its output appended to
// log. Returns the exit status.
int RunProgram(const std::vector<std::string>& argv, bool as_postgres, const std::string& log) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (as_postgres) {
    // Looked up before the fork, so a missing account returns -1 without starting a child.
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the null pointer at the end. The other pointers refer to the caller's strings,
  // which stay alive throughout.
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before the change of account, so the postgres account can write to the log through
    // the inherited descriptor even where it could not open the file.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The group has to change first, because a process that has given up root may no longer set
    // it. Exit status 126 means this step failed, 127 that the program could not be run.
    if (as_postgres && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::setenv("LC_ALL", "C", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a child ended by a signal: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

std::string PgServerInfo::Url(std::string_view db) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/" + std::string(db) +
         "?sslmode=disable";
}

std::string PgServerInfo::Serialize() const {
  return "port=" + std::to_string(port) + "\ndir=" + dir + "\nbin=" + bin_dir +
         "\nas_postgres=" + (as_postgres ? "1" : "0") + "\nowner=" + std::to_string(owner_pid) +
         "\n";
}

// Reads what Serialize writes, in any order. Each line is split at its first '=', so a value may
// contain more of them; lines without one, such as the empty end of the text, and unknown names
// are skipped. A port that is no number becomes 0 and is refused with a missing directory, while
// the other fields may be absent.
base::Result<PgServerInfo> PgServerInfo::Parse(std::string_view text) {
  PgServerInfo info;
  for (auto line : base::Split(text, "\n")) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto k = line.substr(0, eq);
    auto v = line.substr(eq + 1);
    if (k == "port") info.port = static_cast<int>(base::Atoi(v).value_or(0));
    if (k == "dir") info.dir = std::string(v);
    if (k == "bin") info.bin_dir = std::string(v);
    if (k == "as_postgres") info.as_postgres = v == "1";
    if (k == "owner") info.owner_pid = static_cast<int>(base::Atoi(v).value_or(0));
  }
  if (info.port == 0 || info.dir.empty()) return base::Fail("incomplete test server state");
  return info;
}

base::Result<std::unique_ptr<PgServer>> PgServer::Start() {
  auto bin = ServerBinDir();
  if (!bin) return base::Fail(bin.error());
  std::unique_ptr<PgServer> s(new PgServer());
  s->info_.bin_dir = *bin;
  s->info_.as_postgres = ::geteuid() == 0;
  // A short directory: the socket path must stay within 107 bytes.
  char tmpl[] = "/tmp/zpg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail("mkdtemp failed");
  // Set straight after the directory is made: on each failure below, s is destroyed and its
  // destructor removes whatever this names.
  s->info_.dir = tmpl;
  if (s->info_.as_postgres) {
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return base::Fail("running as root and there is no postgres account");
    // mkdtemp gives access to its creator alone, so without this the postgres account could not
    // enter the directory.
    if (::chown(tmpl, pw->pw_uid, pw->pw_gid) != 0) return base::Fail("chown failed");
  }
  const std::string log = s->info_.dir + "/initdb.log";
  // Trust authentication matches Url, which carries no password. The data directory sits beside
  // the logs because initdb insists on an empty one.
  int st = RunProgram({*bin + "/initdb", "--no-sync", "-A", "trust", "-E", "UTF8", "-U", "postgres",
                       "-D", s->info_.dir + "/data"},
                      s->info_.as_postgres, log);
  if (st != 0) return base::Fail("initdb failed (" + std::to_string(st) + "): " + ReadFile(log));
  if (auto r = s->StartServer(); !r) return base::Fail(r.error());
  return s;
}

// Starts the server on the existing data directory and records the port only on success. The port
// can be lost to another program between choosing and binding it, hence the five attempts.
base::Result<void> PgServer::StartServer() {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // After a Stop the first attempt takes the old port again, so addresses handed out earlier
    // keep working. If that fails, a new port is chosen and callers must ask for the address
    // again.
    int port = info_.port != 0 && attempt == 0 ? info_.port : FreeLoopbackPort();
    if (port == 0) continue;
    // The last settings trade crash durability for speed, which suits only data that may be lost.
    // pg_ctl passes this text through a shell, so the directory must contain no spaces; the
    // mkdtemp pattern has none.
    const std::string opts = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port) +
                             " -c unix_socket_directories=" + info_.dir +
                             " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                             " -c max_connections=400 -c shared_buffers=32MB";
    const std::string log = info_.dir + "/server.log";
    int st = RunProgram({info_.bin_dir + "/pg_ctl", "-w", "-t", "60", "-D", info_.dir + "/data",
                         "-l", log, "-o", opts, "start"},
                        info_.as_postgres, info_.dir + "/pg_ctl.log");
    if (st == 0) {
      info_.port = port;
      running_ = true;
      return {};
    }
    // The server's own log, not pg_ctl's, holds the reason, such as a port in use.
    last = ReadFile(log);
  }
  return base::Fail("the test PostgreSQL server did not start: " + last);
}

base::Result<void> PgServer::Stop() {
  // Stopping a stopped server succeeds, so Restart also works as a plain start.
  if (!running_) return {};
  running_ = false;
  // Fast mode disconnects open sessions instead of waiting for them, then shuts down in order, so
  // the data is ready for the next StartServer.
  int st = RunProgram({info_.bin_dir + "/pg_ctl", "-w", "-t", "60", "-D", info_.dir + "/data", "-m",
                       "fast", "stop"},
                      info_.as_postgres, info_.dir + "/pg_ctl.log");
  if (st != 0) return base::Fail("pg_ctl stop failed");
  return {};
}

base::Result<void> PgServer::Restart() {
  if (auto r = Stop(); !r) return r;
  return StartServer();
}

PgServer::~PgServer() {
  if (running_) {
    // The data directory goes next: skip the shutdown checkpoint, which after a whole test run
    // would write out every database the cases made.
    RunProgram({info_.bin_dir + "/pg_ctl", "-w", "-t", "60", "-D", info_.dir + "/data", "-m",
                "immediate", "stop"},
               info_.as_postgres, "/dev/null");
    running_ = false;
  }
  if (!info_.dir.empty()) {
    std::error_code ec;
    // The error_code form reports failure without a filesystem exception, which must not leave a
    // destructor.
    std::filesystem::remove_all(info_.dir, ec);
  }
}

base::Result<void> PgCreateDatabase(const std::string& admin_url, const std::string& name,
                                    const std::string& template_name) {
  auto conn = account::PgConn::Open(
      base::Context::Background().WithTimeout(std::chrono::seconds(30)), {.dsn = admin_url});
  if (!conn) return base::Fail(conn.error());
  // The quotes keep capitals and hyphens in the name, which must not itself contain a double
  // quote. Without a template name PostgreSQL copies template1.
  std::string sql = "CREATE DATABASE \"" + name + "\"";
  if (!template_name.empty()) sql += " TEMPLATE \"" + template_name + "\"";
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  // Cloning waits while another session still leaves the template; retry briefly.
  for (int attempt = 0;; ++attempt) {
    auto r = (*conn)->ExecScript(ctx, sql);
    if (r) return {};
    // 55006 is PostgreSQL's "object in use". Only that is retried: up to 51 tries with 50 pauses
    // of 100 ms, about 5 seconds of waiting, all under the 60-second context.
    if (attempt >= 50 || account::PgSqlState(r.error()) != "55006") return base::Fail(r.error());
    ::usleep(100'000);
  }
}

}  // namespace zolmer::testing
