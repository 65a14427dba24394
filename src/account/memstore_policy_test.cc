/*
 * Runs the typed PolicyContract tests against the memory store that MemStoreFactory supplies.
 */
#include "account/contract/policy_contract.h"
#include "account/memstore_testing.h"

namespace zolmer::account::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, PolicyContract, ::testing::Types<MemStoreFactory>);

}  // namespace zolmer::account::contract
