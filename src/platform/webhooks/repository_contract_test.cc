// Runs the webhook repository contract over the small reference store written from it, so the
// suite is known to pass for a correct store and to exercise every rule.
#include "platform/webhooks/repository_contract.h"

#include "platform/webhooks/testing/memory_repository.h"

namespace zolmer::platform::webhooks {
namespace {

struct Reference {
  static RepositoryUnderTest New(base::Clock clock) {
    auto repo = std::make_shared<testing::MemoryRepository>(std::move(clock));
    return RepositoryUnderTest{repo, [repo] { return repo->NewWorkspace(); },
                               testing::MemoryRepository::kNoWorkspace};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Reference, WebhookRepositoryContract, ::testing::Types<Reference>);

}  // namespace
}  // namespace zolmer::platform::webhooks
