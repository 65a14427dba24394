/*
 * Two Direction queues live in one Shared block, and each MemoryEnd reads from one and writes to
 * the other. A read or write with bytes to move locks that direction's mutex, checks its flags and
 * buffer, and either makes progress or takes a ticket, drops the lock, awaits and checks again.
 * Changes to a direction notify its wait queues under the same mutex, which is never held across a
 * co_await.
 */
#include "net/memory_pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "net/wait_queue.h"

namespace zolmer::net {
namespace {

// One direction of the pipe: bytes from the writing end to the reading end.
struct Direction {
  explicit Direction(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::string buf;
  std::size_t head = 0;  // buf[head:] is unread
  const std::size_t capacity;
  bool shut = false;           // no more data comes: the reader reads the end after the data
  bool writer_closed = false;  // the writing end closed or half-closed: its writes fail
  bool reader_closed = false;  // the reading end closed: writes fail with "broken pipe"
  WaitQueue readable;
  WaitQueue writable;

  std::size_t Buffered() const { return buf.size() - head; }
};

struct Shared {
  explicit Shared(std::size_t capacity) : a_to_b(capacity), b_to_a(capacity) {}
  Direction a_to_b;
  Direction b_to_a;
};

class MemoryEnd : public Stream {
 public:
  MemoryEnd(std::shared_ptr<Shared> shared, Direction& in, Direction& out)
      : shared_(std::move(shared)), in_(in), out_(out) {}
  ~MemoryEnd() override { Close(); }

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty()) co_return 0;
    while (true) {
      std::uint64_t ticket;
      {
        std::lock_guard lock(in_.mu);
        if (in_.reader_closed) co_return base::Fail(kClosed);
        if (std::size_t avail = in_.Buffered(); avail > 0) {
          std::size_t n = std::min(avail, buf.size());
          std::memcpy(buf.data(), in_.buf.data() + in_.head, n);
          in_.head += n;
          // A drained buffer resets without moving bytes; otherwise the read prefix is erased only
          // past half the capacity, so small reads don't each shift the rest. With capacity 8 and
          // 8 bytes held, reading 3 leaves head at 3; reading 2 more makes it 5, over 4, so 5
          // bytes are erased.
          if (in_.head == in_.buf.size()) {
            in_.buf.clear();
            in_.head = 0;
          } else if (in_.head > in_.capacity / 2) {
            in_.buf.erase(0, in_.head);
            in_.head = 0;
          }
          in_.writable.NotifyAll();
          co_return n;
        }
        if (in_.shut) co_return base::Fail(base::kEOF);
        // Taken under the lock that covered the checks above, so no write or close can slip in
        // between finding nothing and taking the ticket.
        ticket = in_.readable.Prepare();
      }
      if (!co_await in_.readable.Wait(ticket)) co_return base::Fail(kClosed);
    }
  }

  Task<base::Result<void>> Write(std::span<const char> data) override {
    // A failure part way leaves the pieces already appended in the buffer, and the result does not
    // say how many bytes went.
    while (!data.empty()) {
      std::uint64_t ticket;
      {
        std::lock_guard lock(out_.mu);
        if (out_.writer_closed) co_return base::Fail(kClosed);
        if (out_.reader_closed) {
          co_return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::broken_pipe)));
        }
        // Only unread bytes count against the capacity: with capacity 8, 8 bytes held and head at
        // 3, there is space for 3.
        if (std::size_t space = out_.capacity - std::min(out_.capacity, out_.Buffered());
            space > 0) {
          std::size_t n = std::min(space, data.size());
          out_.buf.append(data.data(), n);
          data = data.subspan(n);
          out_.readable.NotifyAll();
          continue;
        }
        ticket = out_.writable.Prepare();
      }
      if (!co_await out_.writable.Wait(ticket)) co_return base::Fail(kClosed);
    }
    co_return base::Result<void>{};
  }

  Task<base::Result<void>> CloseWrite() override {
    std::lock_guard lock(out_.mu);
    if (out_.writer_closed) co_return base::Fail(kClosed);
    out_.writer_closed = true;
    out_.shut = true;
    out_.readable.NotifyAll();
    out_.writable.NotifyAll();
    co_return base::Result<void>{};
  }

  // Locks the directions one after the other, never together, so both ends may close at once
  // without deadlock. Unread input is dropped; buffered output stays for the peer.
  void Close() override {
    {
      std::lock_guard lock(out_.mu);
      out_.writer_closed = true;
      out_.shut = true;
      out_.readable.NotifyAll();
      out_.writable.NotifyAll();
    }
    {
      std::lock_guard lock(in_.mu);
      in_.reader_closed = true;
      in_.buf.clear();
      in_.head = 0;
      in_.readable.NotifyAll();
      in_.writable.NotifyAll();
    }
  }

  std::string RemoteAddress() const override { return "memory"; }

 private:
  // Keeps the directions behind in_ and out_ alive after the other end is destroyed.
  std::shared_ptr<Shared> shared_;
  Direction& in_;
  Direction& out_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MemoryPipe(std::size_t capacity) {
  // With a capacity of 0 there would never be space, and a nonempty write could only wait for a
  // close.
  auto shared = std::make_shared<Shared>(std::max<std::size_t>(capacity, 1));
  auto a = std::make_unique<MemoryEnd>(shared, shared->b_to_a, shared->a_to_b);
  auto b = std::make_unique<MemoryEnd>(shared, shared->a_to_b, shared->b_to_a);
  return {std::move(a), std::move(b)};
}

}  // namespace zolmer::net
