// The temporary-mail pages in headless Chromium, driven by tests/browser/mail_flow.mjs, with
// messages handed over through the mail bridge while an inbox page is open. A missing browser or
// script is a failure, never a skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "control/testing.h"
#include "platform/entitlements/entitlements.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tm = product::tempmail;

// Runs a shell command and returns what it printed; status gets its exit status.
std::string Shell(const std::string& cmd, int& status) {
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return output;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int raw = ::pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST(MailBrowserTest, InboxShowsArrivingMailWithoutReload) {
  const std::filesystem::path scripts = ZOLMER_BROWSER_TESTS;
  ASSERT_TRUE(std::filesystem::exists(scripts / "node_modules" / "playwright-core"))
      << "playwright-core is not installed under " << scripts << " (./dev test runs npm ci)";
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);

  const std::string token = "an ingest token of more than thirty-two characters";
  std::shared_ptr<tm::Service> mail;
  testing::Console c(testing::Console::DefaultOptions(), [&](Server& s) {
    auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
        [store = s.store()](const base::Context&,
                            std::string_view id) -> base::Result<platform::entitlements::Snapshot> {
          auto a = store->AccountByID(id);
          if (!a) return base::Fail(a.error());
          return platform::entitlements::DefaultCatalog().Resolve("temporary-mail", a->plan_name);
        });
    mail = tm::NewService(tm::NewMemoryRepository(), resolver, {"mail.example.test"}).value();
    s.WithTemporaryMail(mail, token);
  });
  const account::Account ws =
      c.AddWorkspace("owner@example.test", "mailer", "a long owner password");
  ASSERT_TRUE(c.store->SetPlan(ws.id, "pro").has_value());

  // The values reach the script through its environment, so nothing needs shell quoting.
  ::setenv("ZOLMER_BASE", ("http://127.0.0.1:" + std::to_string(c.http->port())).c_str(), 1);
  ::setenv("ZOLMER_SHOTS", shots.c_str(), 1);
  ::setenv("ZOLMER_EMAIL", "owner@example.test", 1);
  ::setenv("ZOLMER_PASSWORD", "a long owner password", 1);
  ::setenv("ZOLMER_INGEST_TOKEN", token.c_str(), 1);
  ::setenv("ZOLMER_MAIL_DOMAIN", "mail.example.test", 1);
  ::setenv("ZOLMER_SCRIPTS", scripts.c_str(), 1);
  int status = 0;
  const std::string chromium = Shell("command -v chromium || command -v chromium-browser", status);
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (./dev installs it)";
  ::setenv("ZOLMER_CHROMIUM", chromium.substr(0, chromium.find('\n')).c_str(), 1);

  const std::string output =
      Shell("cd \"$ZOLMER_SCRIPTS\" && timeout 240 node mail_flow.mjs 2>&1", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("mail flow passed"), std::string::npos) << output;
  for (const char* shot :
       {"mail-empty.png", "mailbox-empty.png", "mailbox-arrived.png", "mailbox-message.png",
        "mail.png", "mailbox-gone.png", "agents.png", "mailbox-signed-out.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots / shot)) << shot;
  }
}

}  // namespace
}  // namespace zolmer::control
