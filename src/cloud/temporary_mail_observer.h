#pragma once

#include <string_view>

#include "observability/runtime.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::cloud {

// The mailbox service's outcome labels counted in a hosted process's metrics runtime.
class TemporaryMailObserver : public product::tempmail::Observer {
 public:
  explicit TemporaryMailObserver(observability::Runtime& runtime) : rt_(runtime) {}

  void TemporaryMail(std::string_view operation, std::string_view outcome) override;

 private:
  observability::Runtime& rt_;
};

}  // namespace zolmer::cloud
