// The two subtrees that stream files: the embedded assets and the agent downloads.
#include "base/strings.h"
#include "control/pages.h"
#include "http/handler.h"

namespace zolmer::control {

namespace {

constexpr std::string_view kMidDeploy = "not found (build may be mid-deploy — retry)";

// The last element of a slash-separated path: "b" for "a/b/", "/" for "/", "." for "".
std::string LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Nothing is left here when the path was made of slashes alone, since an empty path has already
  // returned.
  if (p.empty()) return "/";
  if (const auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

}  // namespace

http::Handler AssetsHandler() {
  http::Handler files = http::StripPrefix("/assets/", http::FileServer(AssetTree()));
  return [files = std::move(files)](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    // Set before the file server runs, so that the 404 for a missing asset carries the header too.
    w.header().Set("Cache-Control", "public, max-age=604800, immutable");
    co_await files(r, w);
  };
}

net::Task<void> ServeDownload(http::Request& r, http::ResponseWriter& w, const http::FileTree& tree,
                              const Checksums& sums) {
  w.header().Set("Cache-Control", "no-store, no-cache, must-revalidate");
  std::string_view rest = r.path;
  if (rest.starts_with("/dl/")) rest.remove_prefix(4);
  std::string_view name = rest;
  // A slash at position 0, as in "/dl//x", starts no pin and skips the lookup. In
  // "aabbcc/sub/dir/f" the pin is "aabbcc" and the file is "f".
  if (const auto slash = rest.find('/'); slash != std::string_view::npos && slash > 0) {
    const std::string pin = base::ToLowerASCII(rest.substr(0, slash));
    name = rest.substr(slash + 1);
    auto it = sums.find(LastElement(name));
    // The pin is compared with the map the handler was built with, not with the bytes on disk. A
    // pin without a name, "/dl/aabbcc/", looks up ".".
    if (it == sums.end() || it->second != pin) {
      co_return co_await http::Error(w, std::string(kMidDeploy), 404);
    }
  }
  // An unpinned name comes here without a lookup. "/dl/" leaves an empty name, which becomes "."
  // and lists the directory.
  co_await http::ServeFile(r, w, tree, LastElement(name));
}

http::Handler DownloadsHandler(std::string dir, Checksums sums) {
  std::shared_ptr<const http::FileTree> tree = http::DirTree(std::move(dir));
  return
      [tree, sums = std::move(sums)](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
        co_await ServeDownload(r, w, *tree, sums);
      };
}

}  // namespace zolmer::control
