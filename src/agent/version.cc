/*
 * Keeps one process-wide version string behind a mutex; readers get their own copy, so a later
 * change cannot disturb them.
 */
#include "agent/version.h"

#include <mutex>

namespace zolmer::agent {
namespace {

std::mutex mu;
std::string& Current() {
  static std::string version = "dev";
  return version;
}

}  // namespace

std::string Version() {
  std::lock_guard lock(mu);
  return Current();
}

void SetVersion(std::string_view v) {
  std::lock_guard lock(mu);
  Current() = std::string(v);
}

}  // namespace zolmer::agent
