#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mux/shared_block.h"

namespace zolmer::mux {

// The bytes a stream received and its reader has not taken yet: a list of chunks, empty (and
// allocating nothing) while the stream is idle. A chunk either holds its bytes itself or is a
// slice of one of the session reader's buffers, which it keeps alive: large payloads are not
// copied. Not synchronised: the owner's lock guards it.
class ChunkQueue {
 public:
  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ~ChunkQueue() { Clear(); }

  bool empty() const { return head_ == nullptr; }

  // Appends a copy of n bytes; `hint` (at least n) is how much more is about to follow, to size
  // the chunks it allocates.
  void Append(const char* p, std::size_t n, std::size_t hint);
  // Appends the n bytes at p, which lie inside block, without copying them.
  void AppendSlice(const SharedBlock& block, const char* p, std::size_t n);
  // Puts a copy of n bytes back in front of everything else.
  void Prepend(const char* p, std::size_t n);
  // Moves up to n bytes from the front to out; returns how many.
  std::size_t Read(char* out, std::size_t n);
  void Clear();

 private:
  struct Chunk;
  static Chunk* NewChunk(std::size_t cap);
  void Push(Chunk* c);
  void PopFront();

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
};

}  // namespace zolmer::mux
