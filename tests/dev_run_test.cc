// `./dev run` with this build's executable: it prints the console URL, the seeded sign-in and the
// tunnel's public URL; the page comes through the tunnel; headless Chromium signs in as the seeded
// owner and sees the live tunnel; on a signal everything stops and the temporary directory (with
// the PostgreSQL cluster of --pg) is gone. A missing browser is a failure, never a skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/browser.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/tunnel.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;

// The first group of pattern in text, or "".
std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// `./dev run` until the test ends; stopped with SIGTERM, as Ctrl-C would, so that it cleans up.
class DevRun {
 public:
  explicit DevRun(std::vector<std::string> args) {
    ProcessOptions o;
    o.program = std::string(ZOLMER_SOURCE_DIR) + "/dev";
    o.args = {"run"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["ZOLMER_BIN"] = ZolmerPath();
    process_ = std::make_unique<Process>(o);
  }
  ~DevRun() { Stop(); }
  int Stop() {
    if (stopped_) return status_;
    stopped_ = true;
    process_->Signal(SIGTERM);
    auto st = process_->Wait(60s);
    status_ = st ? *st : -1;
    return status_;
  }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  bool stopped_ = false;
  int status_ = -1;
};

void SignInAndStop(DevRun& run, bool pg) {
  ASSERT_TRUE(run.process().WaitForStdout("Ctrl-C stops everything", 180s))
      << run.process().out() << run.process().err();
  const std::string out = run.process().out();
  const std::string console = Match(out, R"(Console: +(http://localhost:[0-9]+/))");
  const std::string password = Match(out, R"(Sign in: +owner@demo\.localhost / (\S+))");
  const std::string public_url =
      Match(out, R"(Public URL: +(http://demo-demo\.localhost:[0-9]+/))");
  const std::string logs = Match(out, R"(Logs are in (\S+)\. )");
  ASSERT_FALSE(console.empty()) << out;
  ASSERT_FALSE(password.empty()) << out;
  ASSERT_FALSE(public_url.empty()) << out;
  ASSERT_TRUE(std::filesystem::is_directory(logs)) << out;
  EXPECT_EQ(out.contains("PostgreSQL 15 on 127.0.0.1:"), pg) << out;
  const int port = std::stoi(Match(console, R"(:([0-9]+)/)"));
  EXPECT_EQ(Match(public_url, R"(:([0-9]+)/)"), std::to_string(port));

  const std::string page = Get(port, "demo-demo.localhost", "/");
  EXPECT_EQ(StatusOf(page), 200) << page;
  EXPECT_TRUE(page.contains("Hello from your machine")) << page;

  const auto tools = FindBrowserTools();
  ASSERT_EQ(tools.missing, "");
  const std::filesystem::path shots =
      std::string(ZOLMER_BROWSER_ARTIFACTS) + (pg ? "/dev-run-pg" : "/dev-run");
  const auto signin = RunBrowserFlow(
      tools,
      {.script = "seed_sign_in.mjs",
       .args = {console, tools.chromium, shots, "owner@demo.localhost", password, "demo-demo"},
       .shots = shots});
  EXPECT_EQ(signin.status, 0) << signin.out << signin.err;
  EXPECT_TRUE(signin.out.contains("seed sign-in passed")) << signin.out << signin.err;
  EXPECT_TRUE(std::filesystem::exists(shots / "seed-overview.png"));

  run.Stop();
  EXPECT_TRUE(run.process().out().contains("demo stopped")) << run.process().out();
  EXPECT_FALSE(std::filesystem::exists(logs)) << logs;
  EXPECT_EQ(ConnectLoopback(port), -1) << "still listening on " << port;
}

TEST(DevRunTest, MemoryStoreSeedSignInAndLiveTunnel) {
  DevRun run({});
  SignInAndStop(run, false);
}

TEST(DevRunTest, ThrowAwayPostgresSeedSignInAndLiveTunnel) {
  DevRun run({"--pg"});
  SignInAndStop(run, true);
}

}  // namespace
}  // namespace zolmer::testing
