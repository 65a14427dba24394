/*
 * Holds one process-wide version string behind a mutex and hands readers a copy made under the
 * lock, so a later set cannot change what they hold.
 */
#include "observability/build_version.h"

#include <mutex>

#include "base/strings.h"

namespace zolmer::observability {
namespace {

std::mutex mu;
std::string& Version() {
  static std::string version = "dev";
  return version;
}

}  // namespace

std::string BuildVersion() {
  std::lock_guard lock(mu);
  return Version();
}

void SetBuildVersion(std::string_view v) {
  if (base::TrimSpace(v).empty()) return;
  std::lock_guard lock(mu);
  Version() = std::string(v);
}

}  // namespace zolmer::observability
