#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "http/handler.h"

namespace zolmer::http {

// One file or directory of a tree.
struct FileInfo {
  std::string name;  // the last path element
  std::int64_t size = 0;
  std::int64_t mod_unix = 0;  // modification time, Unix seconds; 0 when unknown
  bool dir = false;
};

// An open file, read at offsets.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to buf.size() bytes at off; 0 at the end.
  virtual base::Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) = 0;
};

// A tree of files. Paths are clean, relative to the root ("" is the root, "a/b.txt" a file) and
// never hold "..".
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual base::Result<FileInfo> Stat(std::string_view path) const = 0;
  // The entries of a directory, in name order.
  virtual base::Result<std::vector<FileInfo>> List(std::string_view dir) const = 0;
  virtual base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) const = 0;
  // Whether its calls may block on a disk, so that they must run on the blocking pool.
  virtual bool blocking() const = 0;
};

extern const base::Error kNotExist;    // "file does not exist"
extern const base::Error kPermission;  // "permission denied"

// The files under a directory of this machine (symbolic links are followed).
std::shared_ptr<const FileTree> DirTree(std::string root);
// Files compiled into the executable, sorted by name; directories are the prefixes of their
// names. mod_unix is the time every file reports (0: none, so no Last-Modified).
std::shared_ptr<const FileTree> EmbeddedTree(std::span<const base::EmbeddedFile> files,
                                             std::int64_t mod_unix = 0);

// The content type for a file name by its extension, or "" when the extension is not known.
std::string_view TypeByExtension(std::string_view name);

// A handler serving the tree at the request path: a directory without its trailing slash, or a
// file with one, is redirected (301) to the proper form and ".../index.html" to "./"; a
// directory serves its index.html, else a listing. Files answer with a content type (by
// extension, else sniffed), Last-Modified, Accept-Ranges, and honour If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range and a single byte range (206, or 416 with
// "Content-Range: bytes */size"); several ranges get the whole file. Missing files get 404,
// unreadable ones 403. A read failure in the middle of a body closes the connection.
Handler FileServer(std::shared_ptr<const FileTree> tree);

// Serves the one file or directory `name` of the tree, without redirects. A request whose path
// holds a ".." element is refused with 400 "invalid URL path".
net::Task<void> ServeFile(Request& r, ResponseWriter& w, const FileTree& tree,
                          std::string_view name);

// One byte range of a body: length bytes from start.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};
extern const base::Error kInvalidRange;  // "invalid range"
extern const base::Error kNoOverlap;     // "invalid range: failed to overlap"

// The ranges of a Range header value ("bytes=0-99,-20") for a body of size bytes, each clipped
// to the body. Ranges that start past the end (and empty suffixes) are dropped, and when nothing
// is left the answer is kNoOverlap; anything malformed is kInvalidRange. An empty value gives no
// ranges.
base::Result<std::vector<ByteRange>> ParseByteRanges(std::string_view s, std::int64_t size);

// A handler that removes prefix from the request path (and raw path) and passes the request on;
// a path without the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace zolmer::http
