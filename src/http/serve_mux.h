#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "base/text_map.h"
#include "http/handler.h"

namespace zolmer::http {

// CleanPath returns the canonical form of a URL path: one leading "/", no "." or ".." elements,
// no repeated slashes, and a trailing "/" kept when the path had one.
std::string CleanPath(std::string_view path);

// ServeMux routes requests by path: a pattern ending in "/" matches that whole subtree, any other
// pattern only its exact path; patterns may start with a host name to apply to that host only;
// the longest matching pattern wins. Unclean paths are redirected (301) to their clean form, and a
// subtree pattern's root without its slash to the pattern.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);

  // The handler for a request, and the pattern that chose it (empty for the built-in answers).
  struct Match {
    Handler handler;
    std::string pattern;
  };
  Match Find(const Request& r) const;
  // The pattern Find would choose, without making its handler: null when a built-in answer
  // (a redirect or not found) serves the request. Valid while the mux is.
  const std::string* Pattern(const Request& r) const;

  net::Task<void> Serve(Request& r, ResponseWriter& w) const;
  // The mux as a handler; it must outlive the handler.
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  // The patterns of one host (or of any host) by their path.
  using Paths = base::TextMap<const Entry*>;
  // What serves a request: an entry, else a redirect to `location` when that is not empty,
  // else nothing (not found).
  struct Resolution {
    const Entry* entry = nullptr;
    std::string location;
  };

  Resolution Resolve(const Request& r) const;
  const Entry* Lookup(std::string_view host, std::string_view path) const;
  bool ShouldRedirect(std::string_view host, std::string_view path) const;
  // The patterns of host alone, then those of any host; null where there are none.
  const Paths* HostPaths(std::string_view host) const;
  const Paths* AnyHostPaths() const;

  std::deque<Entry> entries_;     // a deque, so the index's pointers stay valid as it grows
  base::TextMap<Paths> by_host_;  // "" holds the patterns of any host
};

// A handler answering with a redirect to url and the given status.
Handler RedirectHandler(std::string url, int status);

}  // namespace zolmer::http
