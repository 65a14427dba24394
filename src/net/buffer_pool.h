#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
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

// Bytes built up piece by piece (a response head, a body held back) in buffers of the thread's
// pool, so that text made and sent on every request does not go through the allocator.
class PooledString {
 public:
  PooledString() = default;
  PooledString(PooledString&& other) noexcept
      : buf_(std::move(other.buf_)), size_(std::exchange(other.size_, 0)) {}
  PooledString& operator=(PooledString&& other) noexcept {
    buf_ = std::move(other.buf_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  PooledString& append(std::string_view s) {
    if (s.empty()) return *this;
    if (size_ + s.size() > buf_.capacity()) Grow(size_ + s.size());
    std::memcpy(buf_.data() + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  PooledString& push_back(char c) { return append(std::string_view(&c, 1)); }

  std::string_view view() const { return std::string_view(buf_.data(), size_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return buf_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the bytes, keeping the buffer.
  void clear() { size_ = 0; }

 private:
  void Grow(std::size_t at_least);

  PooledBuffer buf_;
  std::size_t size_ = 0;
};

// Buffers held in the calling thread's free lists (for tests and diagnostics).
std::size_t PooledBuffersHeld();

}  // namespace zolmer::net
