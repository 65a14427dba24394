/*
 * Serves files and directory listings over HTTP from a FileTree, which is either a directory on
 * disk or a table of embedded files. FileServer and ServeFile clean the name and pass it to Serve,
 * which stats it, redirects where asked, and picks ServeContent for a file or index page and
 * ServeDir for a listing. Tree calls go through Call, which moves them to the blocking pool when
 * the tree may block. ServeContent settles preconditions, content type and range before it writes
 * the status, since headers must be complete by then, and afterwards streams the body in chunks.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/html.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/date.h"
#include "http/serve_mux.h"
#include "http/sniff.h"
#include "net/blocking.h"

namespace zolmer::http {

// These values steer the answer: ErrorFor turns kNotExist into 404, kPermission into 403 and other
// errors into 500, while kNoOverlap adds a Content-Range to the 416.
const base::Error kNotExist = base::Error::New("file does not exist");
const base::Error kPermission = base::Error::New("permission denied");
const base::Error kInvalidRange = base::Error::New("invalid range");
const base::Error kNoOverlap = base::Error::New("invalid range: failed to overlap");

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSniffLen = 512;

// ENOTDIR counts as not found because a request such as "a.txt/b" runs through a plain file.
base::Error FromErrno(int err) {
  if (err == ENOENT || err == ENOTDIR) return kNotExist;
  if (err == EACCES || err == EPERM) return kPermission;
  return base::Error::FromCode(std::error_code(err, std::generic_category()));
}

// Owns fd and closes it when destroyed. pread takes the offset as an argument, so reads neither
// use nor move the descriptor's own position; a read interrupted by a signal is tried again.
class FdReader : public FileReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  base::Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override {
    while (true) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::Fail(FromErrno(errno));
    }
  }

 private:
  int fd_;
};

// The modification time keeps whole seconds, the resolution of an HTTP date, so it can be compared
// directly with a parsed header.
FileInfo InfoOf(std::string name, const struct stat& st) {
  return FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec), S_ISDIR(st.st_mode)};
}

// Gives the part after the last slash: "a/b.txt" becomes "b.txt". A path that ends in a slash
// gives an empty name, so callers strip it first.
std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Holds just the root path and resolves each request afresh, so changes on disk show at once. Full
// joins without looking for "..", which leaves it to the caller to pass a clean path.
class Dir : public FileTree {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}

  base::Result<FileInfo> Stat(std::string_view path) const override {
    if (HasNul(path)) return base::Fail(kNotExist);
    struct stat st {};
    if (::stat(Full(path).c_str(), &st) != 0) return base::Fail(FromErrno(errno));
    return InfoOf(BaseName(path), st);
  }

  base::Result<std::vector<FileInfo>> List(std::string_view dir) const override {
    if (HasNul(dir)) return base::Fail(kNotExist);
    const std::string full = Full(dir);
    DIR* d = ::opendir(full.c_str());
    if (d == nullptr) return base::Fail(FromErrno(errno));
    std::vector<FileInfo> out;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that cannot be examined, such as a dangling link or a file removed since readdir
      // returned it, is left out and does not fail the listing.
      if (::stat((full + "/" + std::string(name)).c_str(), &st) != 0) continue;
      out.push_back(InfoOf(std::string(name), st));
    }
    ::closedir(d);
    // readdir promises no order, while List must return entries by name.
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) const override {
    if (HasNul(path)) return base::Fail(kNotExist);
    // O_CLOEXEC keeps the descriptor from leaking into a program started with exec while the file
    // is being sent.
    const int fd = ::open(Full(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(FromErrno(errno));
    return std::make_unique<FdReader>(fd);
  }

  bool blocking() const override { return true; }

 private:
  // No file name holds a NUL, and the system calls would end the path at it: "..%00" in a
  // request would name the parent of the root, ".%00" the root under any suffix.
  static bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
  std::string Full(std::string_view path) const {
    return path.empty() ? root_ : root_ + "/" + std::string(path);
  }
  std::string root_;
};

// Reads from bytes it does not own; they must outlive the reader. With 10 bytes of data and a
// 4-byte buffer, offset 8 yields 2 bytes and offset 10 yields 0, the end.
class MemReader : public FileReader {
 public:
  explicit MemReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override {
    if (off < 0 || static_cast<std::size_t>(off) >= data_.size()) return std::size_t{0};
    const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
    std::copy_n(data_.data() + off, n, buf.data());
    return n;
  }

 private:
  std::string_view data_;
};

// Presents a flat, sorted table of names as a tree. Directories have no entry of their own and
// exist when some name lies below them. The table is viewed, not copied, so it must outlive the
// tree.
class Embedded : public FileTree {
 public:
  Embedded(std::span<const base::EmbeddedFile> files, std::int64_t mod)
      : files_(files), mod_(mod) {}

  base::Result<FileInfo> Stat(std::string_view path) const override {
    if (auto data = base::FindEmbedded(files_, path)) {
      return FileInfo{BaseName(path), static_cast<std::int64_t>(data->size()), mod_, false};
    }
    if (IsDir(path)) return FileInfo{BaseName(path), 0, mod_, true};
    return base::Fail(kNotExist);
  }

  base::Result<std::vector<FileInfo>> List(std::string_view dir) const override {
    if (!IsDir(dir)) return base::Fail(kNotExist);
    const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
    // The map both orders the entries and merges duplicates: for "a", the names "a/b.txt", "a/c/d"
    // and "a/c/e" give the file "b.txt" and a single directory "c".
    std::map<std::string, FileInfo> entries;
    for (const auto& f : files_) {
      if (!f.name.starts_with(prefix)) continue;
      const std::string_view rest = f.name.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) {
        entries[std::string(rest)] =
            FileInfo{std::string(rest), static_cast<std::int64_t>(f.data.size()), mod_, false};
      } else {
        const std::string sub(rest.substr(0, slash));
        entries[sub] = FileInfo{sub, 0, mod_, true};
      }
    }
    std::vector<FileInfo> out;
    for (auto& [name, info] : entries) out.push_back(std::move(info));
    return out;
  }

  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) const override {
    auto data = base::FindEmbedded(files_, path);
    // A directory exists but has no bytes to read, so it is told apart from a missing name and
    // would be answered with 403, not 404.
    if (!data) return base::Fail(IsDir(path) ? kPermission : kNotExist);
    return std::make_unique<MemReader>(*data);
  }

  bool blocking() const override { return false; }

 private:
  bool IsDir(std::string_view path) const {
    if (path.empty()) return true;
    // The slash belongs in the search key. "a.txt" sorts before "a/" and "a0" after it, so the
    // first name not below "a/" is under the directory if there is one at all. This relies on the
    // table being sorted.
    const std::string prefix = std::string(path) + "/";
    auto it = std::lower_bound(
        files_.begin(), files_.end(), prefix,
        [](const base::EmbeddedFile& f, const std::string& p) { return f.name < p; });
    return it != files_.end() && it->name.starts_with(prefix);
  }

  std::span<const base::EmbeddedFile> files_;
  std::int64_t mod_;
};

// Runs fn on the blocking pool when the tree may block, else in place.
template <typename F>
net::Task<std::invoke_result_t<F&>> Call(const FileTree& tree, F fn) {
  // The lambdas passed in capture the caller's locals by reference. That holds because callers
  // await the result at once, which keeps their frame alive while fn runs on another thread.
  if (tree.blocking()) co_return co_await net::Blocking(std::move(fn));
  co_return fn();
}

// The client gets a fixed text for each status; the error's own message, which may come from the
// system, is not sent.
net::Task<void> ErrorFor(ResponseWriter& w, const base::Error& e) {
  if (e.Is(kNotExist)) co_return co_await Error(w, "404 page not found", 404);
  if (e.Is(kPermission)) co_return co_await Error(w, "403 Forbidden", 403);
  co_await Error(w, "500 Internal Server Error", 500);
}

net::Task<void> LocalRedirect(Request& r, ResponseWriter& w, std::string to) {
  // The query is carried over, so "./" with the query "a=1" becomes "./?a=1". The target must
  // already be escaped, or a "?" in a name would start the query early.
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  w.header().Set("Location", to);
  w.WriteHeader(301);
  co_return;
}

bool ContainsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  // Whole elements are compared: "/a/../b" is caught, while a name like "a..b" passes.
  for (std::string_view part : base::Split(p, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// path.Clean of a rooted path: no trailing slash but for the root itself.
std::string Clean(std::string_view p) {
  std::string c = CleanPath(p);
  // Tree paths carry no trailing slash. Serve looks at r.path instead when it needs to know
  // whether the request had one.
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Whether an HTTP list of entity tags holds "*" or a tag that matches etag.
enum class Cond { kNone, kTrue, kFalse };

// For these methods a failed If-None-Match or If-Modified-Since means the client's copy is still
// good (304); for others a failed If-None-Match is a 412.
bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD"; }

// none_match reverses the answer. "*" lets If-Match go on but stops If-None-Match; a list of
// ordinary tags stops If-Match with 412 and lets If-None-Match go on.
Cond IfMatchAnyTag(std::string_view list, bool none_match) {
  // This server sets no entity tags, so only "*" can match an existing file.
  for (std::string_view tag : base::Split(list, ",")) {
    tag = base::TrimSpace(tag);
    if (tag == "*") return none_match ? Cond::kFalse : Cond::kTrue;
  }
  return none_match ? Cond::kTrue : Cond::kFalse;
}

// The check of the conditional request headers: 0 to go on, else the status already answered
// (304 or 412). May clear the range when If-Range does not hold.
int CheckPreconditions(Request& r, ResponseWriter& w, std::int64_t mod, std::string& range) {
  const Header& h = r.header;
  // kNone means that no usable condition was given: the header is absent, its date does not parse
  // or the file's time is unknown. The request then goes on as if unconditional.
  Cond c = Cond::kNone;
  // The tag header outranks the date header in both pairs; a date is read just when its tag
  // counterpart is absent.
  if (auto im = h.Get("If-Match"); !im.empty()) {
    c = IfMatchAnyTag(im, false);
  } else if (auto ius = h.Get("If-Unmodified-Since"); !ius.empty() && mod > 0) {
    // Equal times count as unmodified: with mod 1000, a date of 1000 goes on and 999 gives 412.
    if (auto t = ParseHTTPDate(ius)) c = mod <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return 412;
  }
  c = Cond::kNone;
  if (auto inm = h.Get("If-None-Match"); !inm.empty()) {
    c = IfMatchAnyTag(inm, true);
  } else if (auto ims = h.Get("If-Modified-Since");
             !ims.empty() && SafeMethod(r.method) && mod > 0) {
    // The sense is the reverse of the check above: with mod 1000, a date of 1000 gives kFalse and
    // so 304, while 999 sends the file.
    if (auto t = ParseHTTPDate(ims)) c = mod <= *t ? Cond::kFalse : Cond::kTrue;
  }
  if (c == Cond::kFalse) {
    if (SafeMethod(r.method)) {
      // A 304 has no body, so headers describing one are removed. Last-Modified, set by
      // ServeContent before this check, stays.
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.header().Del("Content-Encoding");
      w.WriteHeader(304);
      return 304;
    }
    w.WriteHeader(412);
    return 412;
  }
  if (auto ir = h.Get("If-Range"); !range.empty() && !ir.empty() && SafeMethod(r.method)) {
    // An entity tag never matches (none is set); a date must equal the modification time.
    bool holds = false;
    if (!ir.starts_with("\"") && !ir.starts_with("W/") && mod > 0) {
      auto t = ParseHTTPDate(ir);
      holds = t && *t == mod;
    }
    // Without the range the client gets the whole file with 200, so it cannot join a new part to
    // an old copy.
    if (!holds) range.clear();
  }
  return 0;
}

}  // namespace

// For 1000 bytes, "bytes=0-99,-20" gives start 0 with length 100 and start 980 with length 20.
// Ranges keep the order of the header and are neither sorted nor merged.
base::Result<std::vector<ByteRange>> ParseByteRanges(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return base::Fail(kInvalidRange);
  bool no_overlap = false;
  for (std::string_view ra : base::Split(s.substr(6), ",")) {
    ra = base::TrimSpace(ra);
    // Empty list items are tolerated, as in "bytes=0-1,,5-6".
    if (ra.empty()) continue;
    const auto dash = ra.find('-');
    if (dash == std::string_view::npos) return base::Fail(kInvalidRange);
    const std::string_view start = base::TrimSpace(ra.substr(0, dash));
    const std::string_view end = base::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // A suffix: the last n bytes.
      if (end.empty() || end.front() == '-' || end.front() == '+') return base::Fail(kInvalidRange);
      auto n = base::ParseNumber(end);
      if (!n || *n < 0) return base::Fail(kInvalidRange);
      const std::int64_t len = std::min(*n, size);
      if (len == 0) {
        no_overlap = true;  // the last zero bytes, or any suffix of an empty body, are no bytes
        continue;
      }
      r.start = size - len;
      r.length = len;
    } else {
      if (start.front() == '-' || start.front() == '+') return base::Fail(kInvalidRange);
      auto i = base::ParseNumber(start);
      if (!i || *i < 0) return base::Fail(kInvalidRange);
      // This comes before the end is read, so for 1000 bytes "2000-5" is dropped as not
      // overlapping and not rejected as malformed.
      if (*i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        if (end.front() == '-' || end.front() == '+') return base::Fail(kInvalidRange);
        auto j = base::ParseNumber(end);
        if (!j || r.start > *j) return base::Fail(kInvalidRange);
        // Both ends are inclusive, hence the + 1. For 1000 bytes, "990-2000" is clipped to 999 and
        // gives 999 - 990 + 1 = 10.
        r.length = std::min(*j, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One range that overlaps is enough: "0-1,5000-" on 1000 bytes yields just the first.
  if (no_overlap && out.empty()) return base::Fail(kNoOverlap);
  return out;
}

namespace {

net::Task<void> ServeContent(Request& r, ResponseWriter& w, const FileTree& tree,
                             std::string_view path, const FileInfo& info) {
  // The file is opened before any header is set, so a failure here is answered without headers
  // that describe the file.
  auto reader = co_await Call(tree, [&] { return tree.Open(path); });
  if (!reader) co_return co_await ErrorFor(w, reader.error());
  FileReader& f = **reader;
  // The size comes from the earlier Stat, not from the open file. Content-Length and ranges depend
  // on it; growth since then is not sent, and the body loop deals with a shorter file.
  const std::int64_t size = info.size;

  if (info.mod_unix > 0) w.header().Set("Last-Modified", HTTPDate(info.mod_unix));
  std::string range(r.header.Get("Range"));
  if (CheckPreconditions(r, w, info.mod_unix, range) != 0) co_return;

  // A type already set by a calling handler is kept.
  if (!w.header().Has("Content-Type")) {
    std::string_view type = TypeByExtension(info.name);
    // Declared outside the inner block because type is a view and may point into it until the
    // header is set.
    std::string sniffed;
    if (type.empty()) {
      std::string head(std::min<std::int64_t>(size, kSniffLen), '\0');
      auto n = co_await Call(tree, [&] { return f.ReadAt(head, 0); });
      if (!n) co_return co_await Error(w, "500 Internal Server Error", 500);
      // The read may return fewer bytes than asked for, and the zero padding must not take part in
      // the detection.
      head.resize(*n);
      sniffed = DetectContentType(head);
      type = sniffed;
    }
    w.header().Set("Content-Type", type);
  }

  std::int64_t offset = 0;
  std::int64_t send = size;
  int status = 200;
  // range may have been emptied by If-Range, which then yields no ranges and the full body.
  auto ranges = ParseByteRanges(range, size);
  if (!ranges) {
    if (ranges.error().Is(kNoOverlap)) {
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    // The 416 body is an error text, so the file's modification time must not be attached to it.
    w.header().Del("Last-Modified");
    co_return co_await Error(w, ranges.error().message(), 416);
  }
  // No range or several leave offset, send and status at their defaults: the whole file with 200.
  if (ranges->size() == 1) {
    const ByteRange& br = (*ranges)[0];
    offset = br.start;
    send = br.length;
    status = 206;
    w.header().Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                        std::to_string(br.start + br.length - 1) + "/" +
                                        std::to_string(size));
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send));
  }
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including Content-Length, and stops before the
  // body.
  if (r.method == "HEAD") co_return;

  // Sized for the first chunk, which is the largest since send can but shrink. A body of 150000
  // bytes goes out as 65536, 65536 and 18928 when reads come back full.
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(send, kChunk)), '\0');
  while (send > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(send, kChunk));
    auto n = co_await Call(tree, [&] { return f.ReadAt(std::span(buf.data(), want), offset); });
    if (!n || *n == 0) {
      // The file shrank or failed under us: the declared length cannot be met.
      w.Abort();
      co_return;
    }
    auto wr = co_await w.Write(std::string_view(buf.data(), *n));
    // The status has already gone out, so a failed write can no longer be reported to the client;
    // sending just stops.
    if (!wr) co_return;
    // Advances by what was read, not by want, so a short read merely leads to another round.
    offset += static_cast<std::int64_t>(*n);
    send -= static_cast<std::int64_t>(*n);
  }
}

std::string ListingHref(std::string_view name) {
  base::URL u;
  u.path = std::string(name);
  std::string href = u.EscapedPath();
  // A first segment with a colon would read as a scheme.
  const auto colon = href.find(':');
  // When there is no slash, find returns npos, which is larger than any position, so "a:b" gets
  // the "./" as well. "../a:b" is left alone because its slash comes before the colon.
  if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
  return href;
}

net::Task<void> ServeDir(Request& r, ResponseWriter& w, const FileTree& tree, std::string_view path,
                         const FileInfo& info) {
  // With an unknown time (0) the listing carries no Last-Modified and the date condition is not
  // looked at.
  if (info.mod_unix > 0) {
    if (auto ims = r.header.Get("If-Modified-Since"); !ims.empty() && SafeMethod(r.method)) {
      if (auto t = ParseHTTPDate(ims); t && info.mod_unix <= *t) {
        w.WriteHeader(304);
        co_return;
      }
    }
    w.header().Set("Last-Modified", HTTPDate(info.mod_unix));
  }
  auto entries = co_await Call(tree, [&] { return tree.List(path); });
  if (!entries) co_return co_await Error(w, "Error reading directory", 500);
  std::string body = "<pre>\n";
  for (const auto& e : *entries) {
    // The slash makes the link lead straight to the directory's proper address, sparing the
    // redirect in Serve. The name is escaped twice over, as a URL in the link and as HTML in the
    // text.
    const std::string name = e.dir ? e.name + "/" : e.name;
    body += "<a href=\"" + ListingHref(name) + "\">" + base::HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.Write(body);
}

// The root is "", and a plain join would give "/index.html", which is no valid tree path.
std::string Join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// name is a clean rooted path ("/", "/a/b").
net::Task<void> Serve(Request& r, ResponseWriter& w, const FileTree& tree, std::string name,
                      bool redirect) {
  // Decided from the name alone, before the tree is asked. "/a/index.html" is sent to "./", which
  // a client resolves to "/a/".
  if (name.ends_with("/index.html")) co_return co_await LocalRedirect(r, w, "./");
  std::string path = name.substr(1);
  auto info = co_await Call(tree, [&] { return tree.Stat(path); });
  if (!info) co_return co_await ErrorFor(w, info.error());
  if (redirect) {
    // The request path is used here because Clean has removed the trailing slash from name.
    const std::string& url = r.path;
    // The name comes decoded from the request, and goes into Location escaped as a listing's
    // link does: a "?" or "#" in it would cut the path short, a leading "\\" read as another
    // host, a colon as a scheme.
    if (info->dir && !url.ends_with("/")) {
      // Targets are relative, so they stay right behind StripPrefix, where r.path lacks the front
      // of the real address. "/docs" is sent to "docs/", which resolves to "/docs/".
      co_return co_await LocalRedirect(r, w, ListingHref(BaseName(url) + "/"));
    }
    // For "/a/f.txt/" the target is "../f.txt", which resolves to "/a/f.txt". The root is exempt
    // since it has no slashless form.
    if (!info->dir && url.ends_with("/") && url != "/") {
      co_return co_await LocalRedirect(
          r, w, ListingHref("../" + BaseName(url.substr(0, url.size() - 1))));
    }
  }
  if (info->dir) {
    const std::string index = Join(path, "index.html");
    auto idx = co_await Call(tree, [&] { return tree.Stat(index); });
    // A directory that happens to be called index.html does not count as an index page, and the
    // listing is served.
    if (idx && !idx->dir) co_return co_await ServeContent(r, w, tree, index, *idx);
    co_return co_await ServeDir(r, w, tree, path, *info);
  }
  co_await ServeContent(r, w, tree, path, *info);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".sh", "text/x-sh; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The directory part goes first, so the dot in "v1.2/readme" is not taken for an extension.
  const std::string base = BaseName(name);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  // Case is ignored, so "A.PNG" is found as ".png". Just the last extension counts: "x.tar.gz"
  // looks up ".gz", which is not listed, and ServeContent then sniffs the content.
  auto it = kTypes.find(base::ToLowerASCII(std::string_view(base).substr(dot)));
  return it == kTypes.end() ? std::string_view() : it->second;
}

std::shared_ptr<const FileTree> DirTree(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now, as Full adds its own; a root of "/" is kept as it is.
  return std::make_shared<Dir>(std::move(root));
}

std::shared_ptr<const FileTree> EmbeddedTree(std::span<const base::EmbeddedFile> files,
                                             std::int64_t mod_unix) {
  return std::make_shared<Embedded>(files, mod_unix);
}

Handler FileServer(std::shared_ptr<const FileTree> tree) {
  // The closure shares ownership of the tree. Captures live in the closure and not in the
  // coroutine frame, so the Handler must stay alive until the task it returned has finished.
  return [tree](Request& r, ResponseWriter& w) -> net::Task<void> {
    // StripPrefix may leave "a/b" or an empty path. r.path itself is changed, because Serve reads
    // it again for the redirects.
    if (!r.path.starts_with("/")) r.path = "/" + r.path;
    co_await Serve(r, w, *tree, Clean(r.path), true);
  };
}

net::Task<void> ServeFile(Request& r, ResponseWriter& w, const FileTree& tree,
                          std::string_view name) {
  // The request path is checked although the file is chosen by name, which covers callers that
  // build name from that path.
  if (ContainsDotDot(r.path)) co_return co_await Error(w, "invalid URL path", 400);
  co_await Serve(r, w, tree, Clean("/" + std::string(name)), false);
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](
             Request& r, ResponseWriter& w) -> net::Task<void> {
    // Both forms are tested before either is cut, so a 404 leaves the request unchanged. Bytes are
    // compared, not path elements: the prefix "/a" also matches "/ab" and leaves "b".
    if (!r.path.starts_with(prefix) || (!r.raw_path.empty() && !r.raw_path.starts_with(prefix))) {
      co_return co_await NotFound(r, w);
    }
    r.path.erase(0, prefix.size());
    if (!r.raw_path.empty()) r.raw_path.erase(0, prefix.size());
    co_await next(r, w);
  };
}

}  // namespace zolmer::http
