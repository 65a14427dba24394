// The shell installer as a user runs it: fetched with curl from the console over TLS and piped
// into sh, in a home of its own, against a download directory that holds a small stand-in for the
// agent which records how it was started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/memstore.h"
#include "account/sha256.h"
#include "base/random.h"
#include "control/documents.h"
#include "control/server.h"
#include "http/server.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "net/tls.h"

namespace zolmer::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built on first use and kept for the whole process, so the server certificate and the CA file
// given to curl come from the same set. The names cover localhost, which the URLs use, and the
// loopback address.
const net::TestCerts& PKI() {
  static const net::TestCerts pki = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return pki;
}

// The console over TLS on a loopback port, its base host "localhost:PORT".
class TLSConsole {
 public:
  // The listener has to come before the Server, because the base host contains the port that the
  // system picks. The accept loop is queued before the threads start and begins once one of them
  // enters run().
  explicit TLSConsole(const std::string& dl_dir) : work_(io_.get_executor()) {
    (void)base::RandomBytes(16);  // OpenSSL set up before the blocking pool starts
    tls_ = net::TlsContext::NewServer({.cert_chain_pem = PKI().cert_pem, .key_pem = PKI().key_pem})
               .value();
    listener_ = std::move(net::ListenTCP(io_.get_executor(), "127.0.0.1:0").value());
    const std::string address = listener_->Address();
    port_ = address.substr(address.rfind(':') + 1);
    ServerOptions o;
    o.require_email_verification = false;
    o.dl_dir = dl_dir;
    server_ = Server::New(std::make_shared<account::MemStore>(), base(), "wss://" + base(), o);
    http_ = http::Server::New(server_->Handler());
    asio::co_spawn(io_, Accept(), asio::detached);
    // Two threads share one io_context, so a coroutine may resume on either of them; hence the
    // strand given to each connection in Accept.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. Closing the listener ends the accept loop, and Shutdown is awaited while
  // the threads still run, since get() would block forever once they had stopped. Only then are
  // the work guard released, the context stopped and the threads joined; a std::thread destroyed
  // while joinable would end the process.
  ~TLSConsole() {
    listener_->Close();
    asio::co_spawn(io_, http_->Shutdown(1s), asio::use_future).get();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string base() const { return "localhost:" + port_; }

 private:
  net::Task<void> Accept() {
    while (true) {
      auto conn = co_await listener_->Accept();
      // Any accept error ends the loop, including the one caused by closing the listener in the
      // destructor.
      if (!conn) co_return;
      // The strand keeps one connection's handlers from running at the same time on both threads,
      // while separate connections may still run in parallel.
      asio::co_spawn(asio::make_strand(io_), Serve(std::move(*conn)), asio::detached);
    }
  }
  net::Task<void> Serve(std::unique_ptr<net::Stream> raw) {
    auto secured = co_await net::TlsServer(std::move(raw), tls_);
    // A failed handshake drops this connection alone; the accept loop carries on.
    if (!secured) co_return;
    co_await http_->ServeConn(std::move(*secured), true, "localhost");
  }

  // Declared first and so destroyed last: the guard and the listener below are tied to its
  // executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<net::TlsContext> tls_;
  std::unique_ptr<net::Listener> listener_;
  std::string port_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<http::Server> http_;
  std::vector<std::thread> threads_;
};

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected content fails without an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  // Stays -1 if the command could not be started or did not exit normally, for instance when a
  // signal ended it.
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a shell command line with exactly the given environment, for at most a minute.
Outcome RunWith(const std::map<std::string, std::string>& env, const std::string& command) {
  // Starts from an empty environment, so a token or proxy setting of the person running the tests
  // cannot leak in. Values are quoted but names are not, so names must be plain identifiers.
  std::string line = "env -i";
  for (const auto& [k, v] : env) line += " " + k + "=" + ShellQuote(v);
  // The command is quoted once for the shell that popen starts and is then parsed by the inner sh.
  // On expiry timeout exits with 124, which the tests see as a wrong status. The redirection sits
  // outside the quotes, so messages from env and timeout are captured too.
  line += " timeout 60 sh -c " + ShellQuote(command) + " 2>&1";
  Outcome r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to end of file before pclose, so a command with much output does not block on a full
  // pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The platform the installer will pick on this machine.
std::string Platform() {
  // Joins the lower-cased system name and the build's architecture name: Linux on x86_64 gives
  // linux_amd64, Darwin on arm64 gives darwin_arm64.
  utsname u{};
  ::uname(&u);
  std::string os = u.sysname;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string m = u.machine;
  const std::string arch = (m == "x86_64" || m == "amd64") ? "amd64" : "arm64";
  return os + "_" + arch;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("installer-" + std::to_string(::getpid()));
    // Process ids are reused, and a log or installed file left from an earlier run would break the
    // checks that these do not exist.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dl");
    fs::create_directories(home());
    std::ofstream(root_ / "ca.pem") << PKI().ca_pem;
    log_ = root_ / "standin.log";
    // The stand-in records each start: its arguments and the key it found in its environment.
    standin_ =
        "#!/bin/sh\n"
        "printf 'args:%s\\n' \"$*\" >>" +
        ShellQuote(log_.string()) +
        "\n"
        "printf 'env:%s\\n' \"${ZOLMER_TOKEN:-}\" >>" +
        ShellQuote(log_.string()) + "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  // SetUp does not create this path, so the installer has to make the directories itself.
  fs::path installed() const { return home() / ".local/bin/zolmer"; }

  // Publishes the stand-in as this machine's build; the checksum file lists `digest`.
  void Publish(const std::string& digest, bool with_file = true) {
    // Without the file, the checksum list promises a build that the directory does not have. Each
    // temporary stream closes at the end of its statement, so the content is on disk before a
    // console serves it.
    if (with_file) std::ofstream(root_ / "dl" / ("zolmer_" + Platform())) << standin_;
    std::ofstream(root_ / "dl" / "checksums.txt")
        << digest << "  zolmer_" << Platform() << "\n"
        << std::string(64, '0') << "  zolmer_windows_amd64.exe\n";
  }

  // curl -fsSL https://BASE/install.sh | sh -s -- ARGS, as a user in a fresh home.
  Outcome Install(const TLSConsole& console, const std::string& args,
                  const std::map<std::string, std::string>& extra = {}) {
    // HOME sends the installation and the profile into the test directory, and CURL_CA_BUNDLE
    // makes curl accept the test certificate.
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"SHELL", "/bin/sh"},
        {"CURL_CA_BUNDLE", (root_ / "ca.pem").string()},
    };
    // Entries in extra replace the defaults, which is how the fake uname test puts its own
    // directory first on PATH.
    for (const auto& [k, v] : extra) env[k] = v;
    // The status of a pipeline is that of its last command, so this reports how sh ended, not
    // curl. The arguments are not quoted, so the shell splits them into words.
    return RunWith(env, "curl -fsSL https://" + console.base() + "/install.sh | sh -s -- " + args);
  }

  fs::path root_;
  fs::path log_;
  std::string standin_;
};

TEST_F(InstallerTest, InstallsVerifiesAndStartsTheAgentWithTheKeyOnlyInItsEnvironment) {
  // The digest is taken over the same bytes that Publish writes, so verification has to succeed.
  Publish(account::Sha256Hex(standin_));
  TLSConsole console((root_ / "dl").string());

  Outcome plain = Install(console, "");
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(ReadFile(installed()), standin_);
  struct stat st {};
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: all rights for the owner, read
  // and execute for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(log_)) << "installing alone started the agent";
  EXPECT_NE(plain.output.find("ZOLMER_TOKEN=<your key> zolmer login wss://" + console.base()),
            std::string::npos)
      << plain.output;
  // The directory is not on PATH: the profile gets it once, however often the installer runs.
  const std::string line = "export PATH=\"" + (home() / ".local/bin").string() + ":$PATH\"\n";
  EXPECT_NE(ReadFile(home() / ".profile").find(line), std::string::npos);

  const std::string key = "zk_live_0123456789abcdef";
  // The key goes in through the environment and only the port is an argument, since arguments can
  // be seen in the process list.
  Outcome publish = Install(console, "3000", {{"ZOLMER_TOKEN", key}});
  ASSERT_EQ(publish.status, 0) << publish.output;
  const std::string profile = ReadFile(home() / ".profile");
  // Equal first and last positions mean that the line occurs once. Both would also be equal if it
  // were missing, but the check after the first installation has already found it.
  EXPECT_EQ(profile.find(line), profile.rfind(line)) << profile;
  // login got the relay and found the key in its environment; the command itself runs on the
  // saved login, without the key anywhere.
  EXPECT_EQ(ReadFile(log_),
            "args:login wss://" + console.base() + "\nenv:" + key + "\nargs:3000\nenv:\n");
  std::istringstream lines(ReadFile(log_));
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("args:")) {
      EXPECT_EQ(l.find(key), std::string::npos) << l;
    }
  }
  // The installer must not echo the key to the terminal either.
  EXPECT_EQ(publish.output.find(key), std::string::npos) << publish.output;

  // Arguments without a key only install.
  fs::remove(log_);
  Outcome no_key = Install(console, "3000");
  ASSERT_EQ(no_key.status, 0) << no_key.output;
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(InstallerTest, RefusesWhatItCannotVerify) {
  struct Case {
    const char* name;
    std::string digest;  // what the checksum file lists for this platform ("": nothing)
    bool with_file;
    std::string error;
  };
  const Case cases[] = {
      // The build on disk is not the one the checksum file names.
      {"mismatch", std::string(64, 'a'), true,
       "zolmer install: checksum mismatch for zolmer_" + Platform() + " (expected " +
           std::string(64, 'a') + ", got " + account::Sha256Hex(standin_) +
           "); a deployment may be in progress, run the command again\n"},
      {"unpublished", "", true, "zolmer install: no build published for " + Platform() + " yet\n"},
      {"missing file", account::Sha256Hex(standin_), false,
       "a deployment may be in progress, run the command again in a minute\n"},
  };
  for (const Case& c : cases) {
    // Starts each case with an empty download directory; otherwise the build written for the
    // unpublished case would still be there for the missing file case.
    fs::remove_all(root_ / "dl");
    fs::create_directories(root_ / "dl");
    // The build exists on disk but the checksum file names only another entry, so the installer
    // must go by the list and not by the file.
    if (c.digest.empty()) {
      std::ofstream(root_ / "dl" / ("zolmer_" + Platform())) << standin_;
      std::ofstream(root_ / "dl" / "checksums.txt") << std::string(64, '0') << "  other\n";
    } else {
      Publish(c.digest, c.with_file);
    }
    TLSConsole console((root_ / "dl").string());
    Outcome r = Install(console, "3000", {{"ZOLMER_TOKEN", "zk_live_key"}});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    // Compares the end only, because progress lines may come before the error. For the missing
    // file the expected text is just the last part of the message.
    EXPECT_TRUE(r.output.ends_with(c.error)) << c.name << "\n" << r.output;
    EXPECT_FALSE(fs::exists(installed())) << c.name;
    EXPECT_FALSE(fs::exists(log_)) << c.name;
  }
}

TEST_F(InstallerTest, NamesPlatformsItHasNoBuildFor) {
  Publish(account::Sha256Hex(standin_));
  TLSConsole console((root_ / "dl").string());
  struct Case {
    const char* sysname;
    const char* machine;
    std::string error;
  };
  // An unknown architecture is refused by name, a known pair without a listed build is reported as
  // unpublished, and a Windows shell is sent to the PowerShell script. The system name is
  // lower-cased and x86_64 mapped, so MINGW64_NT-10.0 shows as mingw64_nt-10.0_amd64.
  const Case cases[] = {
      {"Linux", "riscv64", "zolmer install: unsupported architecture: riscv64\n"},
      {"Darwin", "arm64", "zolmer install: no build published for darwin_arm64 yet\n"},
      {"MINGW64_NT-10.0", "x86_64",
       "zolmer install: no installer for mingw64_nt-10.0_amd64; on Windows run in PowerShell: irm "
       "https://" +
           console.base() + "/install.ps1 | iex\n"},
  };
  const fs::path bin = root_ / "fakebin";
  fs::create_directories(bin);
  for (const Case& c : cases) {
    // A uname that reports another system.
    std::ofstream(bin / "uname") << "#!/bin/sh\ncase \"$1\" in -s) echo '" << c.sysname
                                 << "' ;; -m) echo '" << c.machine << "' ;; esac\n";
    // The script needs the execute bit, or the shell would pass over it and find the real uname
    // further along PATH.
    fs::permissions(bin / "uname", fs::perms::owner_all);
    Outcome r =
        Install(console, "3000",
                {{"ZOLMER_TOKEN", "zk_live_key"}, {"PATH", bin.string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1) << c.sysname << "\n" << r.output;
    EXPECT_TRUE(r.output.ends_with(c.error)) << c.sysname << "\n" << r.output;
    EXPECT_FALSE(fs::exists(installed())) << c.sysname;
  }
}

// Renders the installer straight from its template, without a console, and lints the result, since
// the template itself is not yet a shell script.
TEST(InstallerScriptTest, ShellcheckFindsNothing) {
  const std::string shellcheck = net::FindProgram("shellcheck");
  // A missing tool fails the test instead of skipping it, so the lint cannot drop out unnoticed.
  ASSERT_FALSE(shellcheck.empty()) << "no shellcheck on PATH (./dev installs it)";
  const Checksums full = {{"linux_amd64", std::string(64, '1')},
                          {"darwin_arm64", std::string(64, '2')}};
  // Renders once without any published build and once with two, so the script is checked in both
  // forms.
  for (const Checksums& manifest : {Checksums{}, full}) {
    std::string sh;
    ASSERT_TRUE(DocumentTemplates().Execute("sh", InstallerValues("zolmer.test", manifest), sh));
    const std::string path = net::WriteTempFile(sh);
    // Runs the tool by the path found above, as the narrow PATH given here need not contain it.
    Outcome r =
        RunWith({{"PATH", "/usr/bin:/bin"}},
                ShellQuote(shellcheck) + " --shell=sh --severity=style " + ShellQuote(path));
    fs::remove(path);
    EXPECT_EQ(r.status, 0) << r.output;
    // RunWith merges standard error into the output, so this also rejects warnings printed there.
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
}  // namespace zolmer::control
