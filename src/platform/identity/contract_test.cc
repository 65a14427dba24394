// Runs the organisation sign-on and passkey repository contracts over the small reference stores
// written from them, so the suites are known to pass for a correct store and to exercise every
// rule.
#include "platform/identity/oidc_contract.h"
#include "platform/identity/passkey_contract.h"
#include "platform/identity/testing/memory_repositories.h"

namespace zolmer::platform::identity {
namespace {

struct ReferenceOIDC {
  static OIDCRepositoryUnderTest New(base::Clock clock) {
    auto repo = std::make_shared<testing::MemoryOIDCRepository>(std::move(clock));
    return {repo, [repo] { return repo->NewWorkspace(); }, testing::kNotFound};
  }
};

struct ReferencePasskeys {
  static PasskeyRepositoryUnderTest New(base::Clock clock) {
    auto repo = std::make_shared<testing::MemoryPasskeyRepository>(std::move(clock));
    return {repo, [repo] { return repo->NewIdentity(); }, testing::kNotFound};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Reference, OIDCRepositoryContract, ::testing::Types<ReferenceOIDC>);
INSTANTIATE_TYPED_TEST_SUITE_P(Reference, PasskeyRepositoryContract,
                               ::testing::Types<ReferencePasskeys>);

}  // namespace
}  // namespace zolmer::platform::identity
