#pragma once
// The service's own operators: names with a secret token each, read once at start-up. They hold
// no browser session; every operator call carries the name and the token in two headers.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"

namespace zolmer::control {

// The operator list of ZOLMER_OPERATORS: each name with the SHA-256 digest of its token (the
// tokens themselves are not kept). Read-only once built.
class OperatorSet {
 public:
  // The shortest token an operator may have, in bytes.
  static constexpr std::size_t kMinTokenBytes = 24;

  OperatorSet() = default;
  // Entries "name:token" separated by newline, carriage return, comma or semicolon (empty ones
  // skipped; name and token trimmed, the token is everything after the first ":"). The whole
  // list is refused, giving an empty set, when an entry has no ":", an empty name, a token
  // shorter than kMinTokenBytes or a name seen before, or when fewer than two operators remain:
  // approval needs a second person. problem, when given, receives why (never a token).
  static OperatorSet Parse(std::string_view list, std::string* problem = nullptr);

  // The presented operator name (X-Zolmer-Operator) and whether its token
  // (X-Zolmer-Operator-Token) is that operator's. The digests are compared in constant time.
  std::pair<std::string, bool> Authenticate(const http::Request& r) const;

  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  bool Has(std::string_view name) const { return digests_.find(name) != digests_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> digests_;  // name to raw 32-byte digest
};

// The operator set of ZOLMER_OPERATORS; empty when unset or unusable (a refused list is logged
// with its reason).
OperatorSet OperatorsFromEnvironment();

// One lock per workspace for the operator actions that change it, so that two executions for
// the same workspace apply their change and write their audit record one after the other.
class WorkspaceLocks {
 public:
  // Holds the workspace's lock while alive.
  class Held {
   public:
    Held(WorkspaceLocks& owner, std::string key);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    WorkspaceLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mu_;
  };

  Held Lock(std::string_view account_id) { return Held(*this, std::string(account_id)); }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mu;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // only workspaces with a holder or waiter
};

}  // namespace zolmer::control
