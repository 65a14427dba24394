/*
 * Runs the shared billing contract tests against MemStore, which MemStoreFactory supplies.
 */
#include "account/contract/billing_contract.h"
#include "account/memstore_testing.h"

namespace zolmer::account::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, BillingContract, ::testing::Types<MemStoreFactory>);

}  // namespace zolmer::account::contract
