#pragma once

#include <cstddef>
#include <string>

#include "net/stream.h"

namespace zolmer::net {

// BufferStream is a Stream over memory: reads take the given input at most `chunk` bytes at a
// time and then end; writes are collected. Every operation completes at once. It stands in for a
// peer wherever a test needs exact control over how bytes arrive.
class BufferStream : public Stream {
 public:
  explicit BufferStream(std::string input, std::size_t chunk = SIZE_MAX);

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  Task<base::Result<void>> Write(std::span<const char> data) override;
  Task<base::Result<void>> CloseWrite() override;
  void Close() override;
  std::string RemoteAddress() const override { return "memory"; }

  const std::string& written() const { return written_; }
  int write_calls() const { return write_calls_; }
  std::size_t read_offset() const { return offset_; }
  bool write_closed() const { return write_closed_; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::string written_;
  int write_calls_ = 0;
  bool write_closed_ = false;
  bool closed_ = false;
};

}  // namespace zolmer::net
