// The temporary-mail pages in headless Chromium, driven by tests/browser/mail_flow.mjs, with
// messages handed over through the mail bridge while an inbox page is open. A missing browser or
// script is a failure, never a skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/testing.h"
#include "platform/entitlements/entitlements.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"
#include "support/browser.h"

namespace zolmer::control {
namespace {

namespace tm = product::tempmail;

TEST(MailBrowserTest, InboxShowsArrivingMailWithoutReload) {
  const auto tools = zolmer::testing::FindBrowserTools();
  ASSERT_EQ(tools.missing, "");
  const std::filesystem::path shots = ZOLMER_BROWSER_ARTIFACTS;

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

  // The values reach the script through its environment, so nothing needs quoting.
  const auto run = zolmer::testing::RunBrowserFlow(
      tools, {.script = "mail_flow.mjs",
              .env = {{"ZOLMER_BASE", "http://127.0.0.1:" + std::to_string(c.http->port())},
                      {"ZOLMER_EMAIL", "owner@example.test"},
                      {"ZOLMER_PASSWORD", "a long owner password"},
                      {"ZOLMER_INGEST_TOKEN", token},
                      {"ZOLMER_MAIL_DOMAIN", "mail.example.test"}},
              .shots = shots});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.contains("mail flow passed")) << run.out << run.err;
  for (const char* shot :
       {"mail-empty.png", "mailbox-empty.png", "mailbox-arrived.png", "mailbox-message.png",
        "mail.png", "mailbox-gone.png", "agents.png", "mailbox-signed-out.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots / shot)) << shot;
  }
}

}  // namespace
}  // namespace zolmer::control
