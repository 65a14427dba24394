#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace zolmer::net {

// The usual size of the buffer a copy loop moves bytes through.
inline constexpr std::size_t kCopyBuffer = 32 * 1024;

// CopyBuffer is scratch space for a copy loop: its bytes are left uninitialised, since every one
// is written by a read before it is used. Zeroing it per request showed up in profiles.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size = kCopyBuffer)
      : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) { return data_[i]; }
  operator std::span<char>() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace zolmer::net
