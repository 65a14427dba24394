#pragma once

// The audit log's hash chain. Each event's hash covers the previous event's hash, so a chain
// verified from its anchor shows that no retained event was changed, dropped or reordered.

#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::account {

// The byte that separates the fields an event hash covers.
inline constexpr char kAuditFieldSeparator = '\x1f';

// t cut down to whole microseconds: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string AuditTimeText(base::Time t);

// SHA-256, as lower-case hexadecimal, of the previous hash's bytes (read leniently from
// hexadecimal) followed by account id, AuditTimeText(e.at), actor, action, target, ip and detail
// joined by kAuditFieldSeparator. The event's own account id, id and hashes take no part.
std::string AuditEventHash(std::string_view account_id, std::string_view prev_hash,
                           const AuditEvent& e);

// Checks events (oldest first) as one chain of the account continuing from anchor; the error
// names the first broken event by its position.
base::Result<void> VerifyAuditChainFrom(std::string_view account_id, std::string_view anchor,
                                        const std::vector<AuditEvent>& events);

// Text for a field of a new event: kAuditFieldSeparator becomes a blank, so that no text can move
// a field boundary and keep the hash.
std::string AuditFieldText(std::string_view text);

}  // namespace zolmer::account
