#pragma once

// The memory store as the contract suites see it.

#include <memory>

#include "account/contract/fixture.h"
#include "account/memstore.h"

namespace zolmer::account {

struct MemStoreFactory {
  static constexpr contract::StoreTraits kTraits{};
  static std::shared_ptr<Store> New(base::Clock clock) {
    return NewMemStore({.now = std::move(clock)});
  }
};

}  // namespace zolmer::account
