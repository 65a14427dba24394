/*
 * Runs the shared repository contract suite against the in-memory implementation, giving it a
 * factory for empty repositories and workspace IDs.
 */
#include "product/tempmail/memory_repository.h"

#include <gtest/gtest.h>

#include "product/tempmail/contract/repository_contract.h"

namespace zolmer::product::tempmail::contract {
namespace {

struct MemoryRepositoryFactory {
  static constexpr RepositoryTraits kTraits{};
  static std::shared_ptr<Repository> New() { return NewMemoryRepository(); }
  // The in-memory maps hold no accounts, so nothing is registered: "a" simply becomes "acct_a".
  static std::string Workspace(Repository&, std::string_view name) {
    return "acct_" + std::string(name);
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, RepositoryContract,
                               ::testing::Types<MemoryRepositoryFactory>);

}  // namespace zolmer::product::tempmail::contract
