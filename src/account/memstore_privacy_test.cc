/*
 * Runs the typed PrivacyContract tests against the memory store that MemStoreFactory supplies.
 */
#include "account/contract/privacy_contract.h"
#include "account/memstore_testing.h"

namespace zolmer::account::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, PrivacyContract, ::testing::Types<MemStoreFactory>);

}  // namespace zolmer::account::contract
