#pragma once
// The order in which the audit export writes a workspace's log.

#include <string_view>
#include <vector>

#include "account/records.h"

namespace zolmer::control {

// Sorts events oldest first: by time, and within a run of equal times by the hash chain (each
// event after the one whose hash it continues from, the first continuing from the hash before
// the run, which for the oldest run is anchor); ids decide only where the links do not. An event
// read twice (the same id, time and hash) is kept once.
void OrderAuditEvents(std::vector<account::AuditEvent>& events, std::string_view anchor);

}  // namespace zolmer::control
