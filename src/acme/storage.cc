/*
 * Keeps small files in one private directory, addressed by plain names. Opening creates the
 * directory and restricts its mode before a Storage exists, so the other methods can rely on the
 * path. Writes go to a temporary file that is renamed over the target, so a reader sees either the
 * old content or the new. Reading or removing a missing file counts as success, while other system
 * errors are returned with the path.
 */
#include "acme/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zolmer::acme {
namespace {

constexpr off_t kMaxFile = 1 << 20;

// Names are joined to the directory as they are, so a slash or ".." would lead out of it, and a
// NUL would cut the path short at c_str().
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

base::Result<void> MakeDirs(const std::string& dir) {
  // Parents that do not exist yet are made private too: they are ours.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", parent, errno));
    }
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

base::Result<std::string> DefaultStorageDir() {
  std::string base = base::Getenv("XDG_DATA_HOME");
  // A relative value is treated like an unset one and falls back to $HOME.
  if (base.empty() || base.front() != '/') {
    const std::string home = base::Getenv("HOME");
    if (home.empty()) return base::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
    base = home + "/.local/share";
  }
  return base + "/zolmer/acme";
}

std::string StorageNameForDirectory(std::string_view directory_url) {
  std::string_view rest = directory_url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  std::string out;
  for (char c : base::ToLowerASCII(rest)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out.push_back(keep ? c : (c == ':' ? '_' : '-'));
  }
  while (out.ends_with('-')) out.pop_back();
  while (out.starts_with('.') || out.starts_with('-')) out.erase(0, 1);
  if (out.size() > 100) out.resize(100);
  return out.empty() ? "default" : out;
}

base::Result<Storage> Storage::Open(std::string dir) {
  if (dir.empty()) return base::Fail("acme: no storage directory");
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (auto r = MakeDirs(dir); !r) return base::Fail(r.error());
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  // mkdir also reports EEXIST for a plain file, so the type is checked here.
  if (!S_ISDIR(st.st_mode)) return base::Fail("acme: " + dir + " is not a directory");
  // A directory that already existed may be open to group or others; it is tightened to 0700.
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::PathError("chmod", dir, errno));
  }
  return Storage(std::move(dir));
}

base::Result<std::optional<std::string>> Storage::Read(const std::string& name) const {
  if (!PlainName(name)) return base::Fail("acme: bad file name");
  const std::string path = dir_ + "/" + name;
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::PathError("open", path, errno));
  }
  struct stat st;
  // Checking the open descriptor rather than the path means the file examined is the one read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
    close(fd);
    return base::Fail("acme: " + path + " is not a file of at most 1 MiB");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

base::Result<void> Storage::Write(const std::string& name, std::string_view data) const {
  if (!PlainName(name)) return base::Fail("acme: bad file name");
  const std::string path = dir_ + "/" + name;
  // Not named after the target: a name near the file system's limit of 255 bytes would leave no
  // room for a suffix.
  std::string tmp = dir_ + "/.tmp-XXXXXX";
  // mkstemp makes the file with mode 0600.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::PathError("create", tmp, errno));
  auto fail = [&](const char* op) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::Fail(base::PathError(op, tmp, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (fsync(fd) != 0) return fail("sync");
  // The fail helper is not used from here on, as it would close the descriptor a second time.
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::PathError("close", tmp, err));
  }
  // The temporary file is in the same directory, so the rename stays within one file system and
  // replaces an existing target in a single step.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", path, err));
  }
  return {};
}

base::Result<void> Storage::Remove(const std::string& name) const {
  if (!PlainName(name)) return base::Fail("acme: bad file name");
  const std::string path = dir_ + "/" + name;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

base::Result<std::vector<std::string>> Storage::List(std::string_view suffix) const {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir_, errno));
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // A name equal to the suffix is left out, so something always remains in front of it. An empty
    // suffix matches every plain name, and the order is whatever readdir gives.
    if (PlainName(name) && name.size() > suffix.size() && name.ends_with(suffix)) {
      out.push_back(std::move(name));
    }
  }
  closedir(d);
  return out;
}

}  // namespace zolmer::acme
