#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace zolmer::mux {

// A buffer of bytes held by counted references, as by a shared_ptr<char[]>, with one promise
// that type does not make: when Unique() answers true, every read other holders made of the bytes
// happened before it (its load acquires what their releases published). The session's reader
// asks it before it writes over bytes that streams held slices of; use_count() is a relaxed load,
// and a reader that trusted it could overwrite bytes another thread was still copying out.
// The count and the bytes share one allocation. `live`, when given, counts the blocks alive.
class SharedBlock {
 public:
  SharedBlock() = default;
  SharedBlock(const SharedBlock& o) noexcept : h_(o.h_) {
    if (h_) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBlock(SharedBlock&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  SharedBlock& operator=(SharedBlock o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~SharedBlock() { Release(); }

  static SharedBlock New(std::size_t cap, std::shared_ptr<std::atomic<int>> live = nullptr) {
    void* mem = ::operator new(sizeof(Header) + cap);
    SharedBlock b;
    b.h_ = new (mem) Header{{1}, std::move(live)};
    if (b.h_->live) b.h_->live->fetch_add(1, std::memory_order_relaxed);
    return b;
  }

  char* get() const { return h_ ? reinterpret_cast<char*>(h_ + 1) : nullptr; }
  explicit operator bool() const { return h_ != nullptr; }
  // Whether this is the only reference left (false for an empty one).
  bool Unique() const { return h_ && h_->refs.load(std::memory_order_acquire) == 1; }
  void reset() { SharedBlock().swap(*this); }
  void swap(SharedBlock& o) noexcept { std::swap(h_, o.h_); }

 private:
  struct alignas(16) Header {
    std::atomic<int> refs;
    std::shared_ptr<std::atomic<int>> live;
  };

  void Release() noexcept {
    if (h_ && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (h_->live) h_->live->fetch_sub(1, std::memory_order_relaxed);
      h_->~Header();
      ::operator delete(h_);
    }
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

}  // namespace zolmer::mux
