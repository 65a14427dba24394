#include "net/buffer_pool.h"

#include <array>
#include <bit>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZOLMER_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZOLMER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZOLMER_POISON(p, n) ((void)(p), (void)(n))
#define ZOLMER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zolmer::net {
namespace {

constexpr std::size_t kSmallest = 2 * 1024;
constexpr std::size_t kClasses = 6;  // 2, 4, 8, 16, 32 and 64 KiB
// What one thread keeps idle of each size: enough for the buffers of many requests in flight,
// little against the memory of the connections that use them.
constexpr std::size_t kIdleBytesPerClass = 512 * 1024;

std::size_t ClassSize(std::size_t c) { return kSmallest << c; }

// The class of a request, or kClasses when it is larger than any.
std::size_t ClassOf(std::size_t size) {
  if (size <= kSmallest) return 0;
  const std::size_t c = std::bit_width((size - 1) / kSmallest);
  return c < kClasses ? c : kClasses;
}

char* Allocate(std::size_t n) { return static_cast<char*>(::operator new(n)); }
void Free(char* p) { ::operator delete(p); }

struct Lists {
  std::array<std::vector<char*>, kClasses> free;
  ~Lists();
};

// Whether this thread's lists were torn down: a buffer released while the thread's storage is
// destroyed (or after) goes straight back to the allocator.
thread_local bool lists_gone = false;

Lists::~Lists() {
  lists_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    for (char* p : free[c]) {
      ZOLMER_UNPOISON(p, ClassSize(c));
      Free(p);
    }
  }
}

Lists* ThreadLists() {
  if (lists_gone) return nullptr;
  thread_local Lists lists;
  return &lists;
}

}  // namespace

PooledBuffer::PooledBuffer(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (c == kClasses) {
    data_ = Allocate(size);
    capacity_ = size;
    return;
  }
  capacity_ = ClassSize(c);
  Lists* lists = ThreadLists();
  if (lists == nullptr || lists->free[c].empty()) {
    data_ = Allocate(capacity_);
    return;
  }
  auto& list = lists->free[c];
  data_ = list.back();
  list.pop_back();
  ZOLMER_UNPOISON(data_, capacity_);
}

void PooledBuffer::Release() {
  if (data_ == nullptr) return;
  char* p = std::exchange(data_, nullptr);
  const std::size_t size = std::exchange(capacity_, 0);
  const std::size_t c = ClassOf(size);
  Lists* lists = (c < kClasses && ClassSize(c) == size) ? ThreadLists() : nullptr;
  if (lists == nullptr) {
    Free(p);
    return;
  }
  auto& list = lists->free[c];
  if (list.size() * size >= kIdleBytesPerClass) {
    Free(p);
    return;
  }
  if (list.capacity() == 0) list.reserve(kIdleBytesPerClass / size);
  ZOLMER_POISON(p, size);
  list.push_back(p);
}

std::size_t PooledBuffersHeld() {
  Lists* lists = ThreadLists();
  if (lists == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& l : lists->free) n += l.size();
  return n;
}

}  // namespace zolmer::net
