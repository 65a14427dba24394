#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::audit {

// An operator's request to suspend or unsuspend a workspace, which a second operator must approve
// before anyone executes it, all within kBreakGlassWindow of its creation.
struct BreakGlassRequest {
  std::string id;  // 32 lower-case hexadecimal characters
  std::string account_id;
  std::string action;  // kActionSuspend or kActionUnsuspend
  std::string reason;
  std::string requested_by;
  std::string approved_by;  // empty until approved
  std::string executed_by;  // empty until executed
  std::string status;       // kPending, kApproved or kExecuted
  base::Time created_at;
  base::Time expires_at;
  base::Time executed_at;  // the zero time until executed

  friend bool operator==(const BreakGlassRequest&, const BreakGlassRequest&) = default;
};

inline constexpr std::string_view kActionSuspend = "account.suspend";
inline constexpr std::string_view kActionUnsuspend = "account.unsuspend";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kExecuted = "executed";
inline constexpr base::Duration kBreakGlassWindow = std::chrono::minutes(15);

extern const base::Error kInvalidBreakGlass;  // "audit: invalid break-glass state"
extern const base::Error
    kApprovalSameOperator;  // "audit: approval must come from a different operator"

// A pending request with a fresh id, created now (in UTC) and expiring kBreakGlassWindow later.
// kInvalidBreakGlass unless the workspace, reason and requester are set and the action is one of
// the two above; the random source's error when it fails.
base::Result<BreakGlassRequest> NewBreakGlassRequest(std::string_view account_id,
                                                     std::string_view action,
                                                     std::string_view reason,
                                                     std::string_view requested_by, base::Time now);

// The rules of the life cycle, for the stores to apply inside their one atomic check-and-update.

// Whether a store may create the request: a pending request with an id and every field that
// NewBreakGlassRequest sets, and no approval or execution yet. (The store also checks that the
// workspace exists and the id is new.)
base::Result<void> CheckNewBreakGlass(const BreakGlassRequest& r);

// The request approved by approver at now: only a pending, unexpired request, only by a named
// operator other than the requester (kApprovalSameOperator); kInvalidBreakGlass otherwise.
base::Result<BreakGlassRequest> ApproveBreakGlassRequest(const BreakGlassRequest& r,
                                                         std::string_view approver, base::Time now);

// The request executed by executor at now: only an approved, unexpired request and a named
// executor (the requester may execute); kInvalidBreakGlass otherwise.
base::Result<BreakGlassRequest> ExecuteBreakGlassRequest(const BreakGlassRequest& r,
                                                         std::string_view executor, base::Time now);

// The JSON object of the operator endpoints: the field names (ID, AccountID, ...) as keys, times
// in RFC 3339 with nanoseconds.
std::string BreakGlassToJson(const BreakGlassRequest& r);

// Where requests live (the stores implement it). Each operation is atomic for its request.
class BreakGlassRepository {
 public:
  virtual ~BreakGlassRepository() = default;
  virtual base::Result<BreakGlassRequest> ApproveBreakGlass(std::string_view id,
                                                            std::string_view approver,
                                                            base::Time now) = 0;
  // kInvalidBreakGlass when there is no such request.
  virtual base::Result<BreakGlassRequest> BreakGlassByID(std::string_view id) = 0;
  virtual base::Result<void> CreateBreakGlass(const BreakGlassRequest& r) = 0;
  virtual base::Result<BreakGlassRequest> ExecuteBreakGlass(std::string_view id,
                                                            std::string_view executor,
                                                            base::Time now) = 0;
};

}  // namespace zolmer::platform::audit
