/*
 * Checks that outcomes reported by the mailbox service end up as counter values in the metrics
 * text. The test attaches the observer to a service over an in-memory repository, makes two calls
 * that succeed and two that fail, then renders the registry and reads single series out of the
 * text by their labels.
 */
#include "cloud/temporary_mail_observer.h"

#include <gtest/gtest.h>

#include "observability/metrics.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::cloud {
namespace {

namespace ent = platform::entitlements;
namespace tm = product::tempmail;
using std::chrono::hours;

// The mailbox service's outcomes reach the runtime's family under the service's own labels.
TEST(TemporaryMailObserverTest, ServiceOutcomesAreCounted) {
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
      [](const base::Context&, std::string_view) -> base::Result<ent::Snapshot> {
        // These grants leave room for the calls below: two mailboxes against a limit of 10, each
        // living 3600 seconds against a limit of 86400. The successes therefore don't hinge on a
        // quota.
        return ent::Snapshot{}.WithGrant({{"mail.custom_local_part", true}},
                                         {{"mail.active_mailboxes", 10},
                                          {"mail.max_lifetime_seconds", 86400},
                                          {"mail.messages_per_hour", 100},
                                          {"mail.max_message_bytes", 1048576},
                                          {"mail.storage_bytes", 10 << 20}});
      });
  auto svc = tm::NewService(tm::NewMemoryRepository(), resolver, {"mail.example.com"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  (*svc)->observer = std::make_shared<TemporaryMailObserver>(**rt);

  const tm::Principal owner{"idn_owner", "", "acct_1", "owner@example.com", "owner", 1};
  const base::Context ctx;
  ASSERT_TRUE((*svc)->CreateMailboxOn(ctx, "first-box", "", hours(1), owner, "").has_value());
  ASSERT_TRUE((*svc)->CreateMailboxOn(ctx, "second-box", "", hours(1), owner, "").has_value());
  // The two refusals differ on purpose: this one is counted as "invalid" under mailbox_create, the
  // next as "not_found" under admit.
  EXPECT_FALSE((*svc)->CreateMailboxOn(ctx, "x", "", hours(1), owner, "").has_value());
  EXPECT_FALSE((*svc)->Admit(ctx, "nobody@mail.example.com", 0).has_value());

  const std::string text = observability::WriteText((*rt)->registry().Gather());
  // The value of the family's series with these labels (among the runtime's constant ones).
  auto value = [&](const std::string& labels) -> std::string {
    std::size_t at = 0;
    while ((at = text.find("zolmer_temporary_mail_operations_total{", at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // Moving on to the line's end makes the next search start past this series. On a last line
      // without a newline, end is npos and the following find ends the loop.
      at = end;
      // The value is what follows the last space, so a line ending in "} 2" yields "2".
      if (line.find(labels) != std::string::npos) return line.substr(line.rfind(' ') + 1);
    }
    // A word instead of "0" tells a series that was never written from one that counted nothing.
    return "missing";
  };
  EXPECT_EQ(value("operation=\"mailbox_create\",outcome=\"success\","), "2") << text;
  EXPECT_EQ(value("operation=\"mailbox_create\",outcome=\"invalid\","), "1");
  EXPECT_EQ(value("operation=\"admit\",outcome=\"not_found\","), "1");
}

}  // namespace
}  // namespace zolmer::cloud
