/*
 * Moves a break-glass request from pending to approved to executed, with no way back. Each step
 * checks the state, the operator and the time it is given, then returns a changed copy and leaves
 * its argument alone, so a refused step changes nothing and saving is up to the caller. No clock
 * is read here; the caller passes now.
 */
#include "platform/audit/break_glass.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"

namespace zolmer::platform::audit {

const base::Error kInvalidBreakGlass = base::Error::New("audit: invalid break-glass state");
const base::Error kApprovalSameOperator =
    base::Error::New("audit: approval must come from a different operator");

namespace {

// The match is exact and case-sensitive. Creation and the store's check share it, so they accept
// the same actions.
bool ValidAction(std::string_view action) {
  return action == kActionSuspend || action == kActionUnsuspend;
}

}  // namespace

base::Result<BreakGlassRequest> NewBreakGlassRequest(std::string_view account_id,
                                                     std::string_view action,
                                                     std::string_view reason,
                                                     std::string_view requested_by,
                                                     base::Time now) {
  if (account_id.empty() || reason.empty() || requested_by.empty() || !ValidAction(action)) {
    return base::Fail(kInvalidBreakGlass);
  }
  // Sixteen bytes give the 32 hexadecimal characters of the id.
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  BreakGlassRequest r;
  r.id = base::HexEncode(*bytes);
  r.account_id = account_id;
  r.action = action;
  r.reason = reason;
  r.requested_by = requested_by;
  r.status = kPending;
  r.created_at = now;
  r.expires_at = now + kBreakGlassWindow;
  return r;
}

base::Result<void> CheckNewBreakGlass(const BreakGlassRequest& r) {
  // The approval and execution fields must be empty too, or a request could be stored as pending
  // with its approver already filled in.
  if (r.id.empty() || r.status != kPending || r.account_id.empty() || r.reason.empty() ||
      r.requested_by.empty() || !ValidAction(r.action) || !r.approved_by.empty() ||
      !r.executed_by.empty() || !r.executed_at.IsZero()) {
    return base::Fail(kInvalidBreakGlass);
  }
  return {};
}

base::Result<BreakGlassRequest> ApproveBreakGlassRequest(const BreakGlassRequest& r,
                                                         std::string_view approver,
                                                         base::Time now) {
  // An empty approver would leave a request that can never execute.
  if (approver.empty() || r.status != kPending || !r.expires_at.After(now)) {
    return base::Fail(kInvalidBreakGlass);
  }
  // Tested last, so a requester approving an expired request gets kInvalidBreakGlass instead.
  // Names are compared as exact text.
  if (approver == r.requested_by) return base::Fail(kApprovalSameOperator);
  BreakGlassRequest out = r;
  out.approved_by = approver;
  out.status = kApproved;
  return out;
}

base::Result<BreakGlassRequest> ExecuteBreakGlassRequest(const BreakGlassRequest& r,
                                                         std::string_view executor,
                                                         base::Time now) {
  // The status alone is not enough: a record marked approved without an approver is refused.
  // Approval does not extend the window, so a request approved at 10:14 must still be executed
  // before 10:15.
  if (executor.empty() || r.status != kApproved || r.approved_by.empty() ||
      !r.expires_at.After(now)) {
    return base::Fail(kInvalidBreakGlass);
  }
  BreakGlassRequest out = r;
  out.executed_by = executor;
  out.executed_at = now;
  out.status = kExecuted;
  return out;
}

std::string BreakGlassToJson(const BreakGlassRequest& r) {
  // Keys come out in the order they are added, so reordering these lines changes the output.
  base::OrderedJson j = base::OrderedJson::object();
  j["ID"] = r.id;
  j["AccountID"] = r.account_id;
  j["Action"] = r.action;
  j["Reason"] = r.reason;
  j["RequestedBy"] = r.requested_by;
  j["ApprovedBy"] = r.approved_by;
  j["ExecutedBy"] = r.executed_by;
  j["Status"] = r.status;
  j["CreatedAt"] = base::FormatRFC3339Nano(r.created_at);
  j["ExpiresAt"] = base::FormatRFC3339Nano(r.expires_at);
  j["ExecutedAt"] = base::FormatRFC3339Nano(r.executed_at);
  return base::JsonEncode(j);
}

}  // namespace zolmer::platform::audit
