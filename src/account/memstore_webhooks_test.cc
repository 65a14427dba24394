#include <atomic>

#include "account/errors.h"
#include "account/memstore.h"
#include "platform/webhooks/repository_contract.h"

namespace zolmer::account {
namespace {

struct MemStoreWebhooks {
  static platform::webhooks::RepositoryUnderTest New(base::Clock clock) {
    auto store = NewMemStore({.now = std::move(clock)});
    auto n = std::make_shared<std::atomic<int>>(0);
    return {
        store,
        [store, n] { return store->CreateAccount("", "ws-" + std::to_string(++*n), "pro")->id; },
        kNotFound};
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::webhooks {
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, WebhookRepositoryContract,
                               ::testing::Types<account::MemStoreWebhooks>);
}  // namespace zolmer::platform::webhooks
