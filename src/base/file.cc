/*
 * Replaces a file in one step by writing a temporary file beside it and renaming that over the
 * target. Links are resolved first, because rename would otherwise replace the link itself. The
 * order is mode, data, sync, close, rename, directory sync; a failure up to the rename removes the
 * temporary file and leaves the target untouched.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/syserror.h"

namespace zolmer::base {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked, so the loop drops what was taken and continues; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ResolveFileLinks(const std::string& path) {
  fs::path current(path);
  // The bound is inclusive: 40 links can be followed, and the 41st pass may still find the final
  // file.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing file is a valid answer, which lets new files and dangling links be written.
      if (errno == ENOENT) return current.string();
      return Fail(PathError("lstat", current.string(), errno));
    }
    if (!S_ISLNK(st.st_mode)) return current.string();
    // Some file systems report size 0 for a link, hence the 255. readlink adds no terminator, so
    // the string is cut to the returned count below.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", current.string(), errno));
    target.resize(static_cast<std::size_t>(n));
    fs::path next(target);
    // Any ".." is left for the kernel to resolve; removing it textually would go wrong where a
    // directory is itself a link.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return Fail(PathError("open", path, ELOOP));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto resolved = ResolveFileLinks(path);
  if (!resolved) return Fail(resolved.error());
  const fs::path target(*resolved);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  // It must be in the target's directory because rename does not work across file systems. mkstemp
  // overwrites the X's in place, so tmp then holds the real name.
  std::string tmp = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Unlike a mode given at creation, fchmod is not narrowed by the umask. The mask drops file type
  // bits.
  if (::fchmod(fd, mode & 07777) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  if (auto w = WriteAll(fd, data, tmp); !w) return fail(w.error());
  // Syncing before the rename keeps a crash from leaving the new name on incomplete data.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  // This failure does not go through fail, which would close the descriptor a second time. errno
  // is saved before unlink can change it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", target.string(), err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zolmer::base
