#include <gtest/gtest.h>

#include "account/contract/privacy_contract.h"
#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"

namespace zolmer::account::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, PrivacyContract, ::testing::Types<PgStoreFactory>);
}  // namespace zolmer::account::contract
