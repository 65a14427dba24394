/*
 * Collects log messages in memory by registering a writer that captures `this`, and unregisters it
 * on destruction.
 */
#include "support/captured_logs.h"

#include "base/log_writer.h"

namespace zolmer::testing {

CapturedLogs::CapturedLogs() {
  base::SetLogWriter([this](std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  });
}

CapturedLogs::~CapturedLogs() { base::SetLogWriter(nullptr); }

std::vector<std::string> CapturedLogs::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int CapturedLogs::Count(std::string_view prefix) const {
  int n = 0;
  // lines() locks and returns a copy; holding mu_ here as well would self-deadlock.
  for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace zolmer::testing
