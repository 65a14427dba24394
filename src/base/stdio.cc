/*
 * Moves text through descriptors and streams: the writers share one loop over write and differ in
 * whether the caller sees its error, while the reader gathers blocks up to a limit.
 */
#include "base/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolmer::base {
namespace {

Result<void> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void WriteStdout(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }
Result<void> WriteStdoutChecked(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }

Result<std::string> ReadLimited(std::FILE* f, std::size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short count means end of stream or an error, and ferror tells which.
    if (n < sizeof buf) {
      if (std::ferror(f)) return Fail(std::string("read: ") + std::strerror(errno));
      break;
    }
  }
  // With max 10, a 50-byte stream returns 11 bytes, so a size above max reveals the excess.
  if (out.size() > max) out.resize(max + 1);
  return out;
}

}  // namespace zolmer::base
