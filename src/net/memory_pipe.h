#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "net/stream.h"

namespace zolmer::net {

// MemoryPipe returns two connected streams: what one end writes, the other reads. Each direction
// buffers at most `capacity` bytes; a writer waits for the reader beyond that. Both ends may be
// used from coroutines on any executors and threads, and every wait honours cancellation.
//
// CloseWrite makes the peer read the end of the stream once it has read what was written before.
// Close ends both directions: the peer reads what was already written and then the end of the
// stream, its writes fail with "broken pipe", and this end's own operations fail with kClosed.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MemoryPipe(std::size_t capacity = 64 *
                                                                                              1024);

}  // namespace zolmer::net
