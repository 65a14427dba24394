#pragma once

#include <cstddef>
#include <span>

#include "net/buffer_pool.h"

namespace zolmer::net {

// The usual size of the buffer a copy loop moves bytes through.
inline constexpr std::size_t kCopyBuffer = 32 * 1024;

// CopyBuffer is scratch space for a copy loop, taken from the thread's pool: its bytes are left
// uninitialised, since every one is written by a read before it is used. Zeroing it per request
// showed up in profiles, and so did allocating it.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size = kCopyBuffer) : data_(size), size_(size) {}

  char* data() { return data_.data(); }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) { return data_.data()[i]; }
  operator std::span<char>() { return {data_.data(), size_}; }

 private:
  PooledBuffer data_;
  std::size_t size_;
};

}  // namespace zolmer::net
