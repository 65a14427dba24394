#pragma once

#include <cstddef>
#include <utility>

namespace zolmer::net {

// Scratch memory for the request path, kept per thread: a buffer of one of a few sizes (2 KiB to
// 64 KiB in powers of two) comes from the calling thread's free list when it has one and goes back
// to the list of the thread that releases it, up to a bound per size; larger buffers come from the
// allocator. The bytes are never initialised: every user writes before it reads.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  // At least `size` bytes (a pooled size is rounded up to its class).
  explicit PooledBuffer(std::size_t size);
  ~PooledBuffer() { Release(); }
  PooledBuffer(PooledBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Buffers held in the calling thread's free lists (for tests and diagnostics).
std::size_t PooledBuffersHeld();

}  // namespace zolmer::net
