#pragma once

#include <filesystem>
#include <string>

namespace zolmer::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Whole-file helpers for tests.
  static std::string Read(const std::filesystem::path& p);
  static void Write(const std::filesystem::path& p, const std::string& text);

 private:
  std::filesystem::path path_;
};

}  // namespace zolmer::testing
