#pragma once

#include <string>
#include <string_view>
#include <vector>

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

  net::Task<void> Serve(Request& r, ResponseWriter& w) const;
  // The mux as a handler; it must outlive the handler.
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    std::string host;  // empty: any host
    std::string path;
    Handler handler;
  };
  const Entry* Lookup(std::string_view host, std::string_view path) const;
  bool ShouldRedirect(std::string_view host, std::string_view path) const;

  std::vector<Entry> entries_;  // longest pattern first
};

// A handler answering with a redirect to url and the given status.
Handler RedirectHandler(std::string url, int status);

}  // namespace zolmer::http
