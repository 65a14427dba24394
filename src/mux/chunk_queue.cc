/*
 * Queues bytes as a singly linked list of chunks: Append and AppendSlice add at tail_, Prepend
 * adds at head_, and Read drains from head_, freeing each chunk it empties. Both pointers are null
 * when the queue is empty. Within a chunk the unread bytes run from begin up to end, and cap is
 * where Append must stop writing.
 */
#include "mux/chunk_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zolmer::mux {
namespace {

constexpr std::size_t kChunkMin = 4096;
constexpr std::size_t kChunkMax = 64 * 1024;

}  // namespace

struct ChunkQueue::Chunk {
  Chunk* next = nullptr;
  std::uint32_t cap = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  const char* ext = nullptr;  // the bytes of a slice; null when they follow this header
  SharedBlock block;          // keeps a slice's bytes alive
  // The cast gives both kinds of chunk one accessor. Writes go only to chunks whose ext is null,
  // so the shared bytes of a slice stay untouched.
  char* data() { return ext ? const_cast<char*>(ext) : reinterpret_cast<char*>(this + 1); }
};

// The bytes of an owning chunk follow its header in the same allocation, left uninitialised.
ChunkQueue::Chunk* ChunkQueue::NewChunk(std::size_t cap) {
  Chunk* c = new (::operator new(sizeof(Chunk) + cap)) Chunk;
  c->cap = static_cast<std::uint32_t>(cap);
  return c;
}

void ChunkQueue::Push(Chunk* c) {
  if (tail_) {
    tail_->next = c;
  } else {
    head_ = c;
  }
  tail_ = c;
}

void ChunkQueue::PopFront() {
  Chunk* c = head_;
  head_ = c->next;
  if (head_ == nullptr) tail_ = nullptr;
  // The chunk was built by placement new in raw storage, so it is destroyed by hand, which
  // releases its hold on block, before the storage is freed.
  c->~Chunk();
  ::operator delete(c);
}

void ChunkQueue::Append(const char* p, std::size_t n, std::size_t hint) {
  while (n > 0) {
    if (tail_ == nullptr || tail_->ext != nullptr || tail_->end == tail_->cap) {
      Push(NewChunk(std::clamp(hint, kChunkMin, kChunkMax)));
    }
    std::size_t k = std::min<std::size_t>(n, tail_->cap - tail_->end);
    std::memcpy(tail_->data() + tail_->end, p, k);
    tail_->end += static_cast<std::uint32_t>(k);
    p += k;
    n -= k;
    // What is left of hint sizes the next chunk: on an empty queue, 100000 bytes with an equal
    // hint take a chunk of 65536 and then one of 34464.
    hint = hint > k ? hint - k : 0;
  }
}

void ChunkQueue::AppendSlice(const SharedBlock& block, const char* p, std::size_t n) {
  Chunk* c = NewChunk(0);
  c->ext = p;
  c->block = block;
  // With cap equal to end a slice counts as full, so later appends start a new chunk.
  c->cap = c->end = static_cast<std::uint32_t>(n);
  Push(c);
}

void ChunkQueue::Prepend(const char* p, std::size_t n) {
  Chunk* c = NewChunk(n);
  std::memcpy(c->data(), p, n);
  c->end = static_cast<std::uint32_t>(n);
  c->next = head_;
  head_ = c;
  if (tail_ == nullptr) tail_ = c;
}

std::size_t ChunkQueue::Read(char* out, std::size_t n) {
  std::size_t got = 0;
  while (head_ != nullptr && got < n) {
    std::size_t k = std::min<std::size_t>(n - got, head_->end - head_->begin);
    std::memcpy(out + got, head_->data() + head_->begin, k);
    head_->begin += static_cast<std::uint32_t>(k);
    got += k;
    if (head_->begin == head_->end) PopFront();
  }
  return got;
}

void ChunkQueue::Clear() {
  while (head_ != nullptr) PopFront();
}

}  // namespace zolmer::mux
