#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zolmer::testing {

// Keeps the bare messages of the process logger while it lives, from any thread.
class CapturedLogs {
 public:
  CapturedLogs();
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<std::string> lines() const;
  // How many messages start with prefix.
  int Count(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zolmer::testing
