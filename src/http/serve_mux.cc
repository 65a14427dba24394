#include "http/serve_mux.h"

#include <stdexcept>

#include "base/hostport.h"
#include "base/url.h"
#include "http/status.h"

namespace zolmer::http {
namespace {

// The host of a request without its port, for host-specific patterns. A name or IPv4 address
// with one port, the common case, is cut in place; anything else goes through the parser, and
// storage keeps what it returns.
std::string_view StripHostPort(std::string_view host, std::string& storage) {
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  if (host.find_first_of("[]") == std::string_view::npos &&
      host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  auto hp = base::SplitHostPort(host);
  if (!hp) return host;
  storage = std::move(hp->host);
  return storage;
}

// Whether CleanPath would give the path back unchanged: it starts with "/" and has no empty,
// "." or ".." element (a trailing "/" aside). Most requests name a clean path, and this lets
// them skip the cleaning's copies.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical cleaning of an absolute path.
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (in.back() == '/' && out != "/") out += "/";
  return out;
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  const auto slash = pattern.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("http: pattern needs a path");
  Paths& paths = by_host_[pattern.substr(0, slash)];
  std::string path = pattern.substr(slash);
  if (paths.contains(path)) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  entries_.push_back(Entry{std::move(pattern), std::move(handler)});
  paths.emplace(std::move(path), &entries_.back());
}

const ServeMux::Paths* ServeMux::HostPaths(std::string_view host) const {
  if (host.empty()) return nullptr;  // the patterns of any host are looked at apart
  auto it = by_host_.find(host);
  return it == by_host_.end() ? nullptr : &it->second;
}

const ServeMux::Paths* ServeMux::AnyHostPaths() const {
  auto it = by_host_.find(std::string_view());
  return it == by_host_.end() ? nullptr : &it->second;
}

const ServeMux::Entry* ServeMux::Lookup(std::string_view host, std::string_view path) const {
  // Host-specific patterns take precedence over general ones; within each, the longest
  // matching pattern: the path itself (an exact pattern, or a subtree's root), then each
  // shorter prefix ending in "/" (subtree patterns, which end in "/").
  for (const Paths* paths : {HostPaths(host), AnyHostPaths()}) {
    if (paths == nullptr) continue;
    std::string_view prefix = path;
    while (!prefix.empty()) {
      if (auto it = paths->find(prefix); it != paths->end()) return it->second;
      // The next shorter prefix ending in "/": the last element (and its slash) dropped.
      const std::size_t slash = prefix.substr(0, prefix.size() - 1).rfind('/');
      if (slash == std::string_view::npos) break;
      prefix = prefix.substr(0, slash + 1);
    }
  }
  return nullptr;
}

bool ServeMux::ShouldRedirect(std::string_view host, std::string_view path) const {
  const Paths* const scopes[] = {HostPaths(host), AnyHostPaths()};
  for (const Paths* paths : scopes) {
    if (paths != nullptr && paths->contains(path)) return false;
  }
  const std::string with_slash = std::string(path) + "/";
  for (const Paths* paths : scopes) {
    if (paths != nullptr && paths->contains(with_slash)) return true;
  }
  return false;
}

ServeMux::Resolution ServeMux::Resolve(const Request& r) const {
  std::string host_storage;
  const std::string_view host = StripHostPort(r.host, host_storage);
  if (r.method == "CONNECT") return {Lookup(host, r.path), ""};
  std::string clean_storage;
  std::string_view clean = r.path;
  if (!IsCleanPath(clean)) {
    clean_storage = CleanPath(r.path);
    clean = clean_storage;
  }
  // The clean path was decoded from the request: it goes into Location escaped, so that a
  // backslash, "?" or "#" in it cannot turn it into another site's address or another query.
  auto with_query = [&](std::string path) {
    base::URL u;
    u.path = std::move(path);
    std::string location = u.EscapedPath();
    return r.raw_query.empty() ? location : location + "?" + r.raw_query;
  };
  if (ShouldRedirect(host, clean)) return {nullptr, with_query(std::string(clean) + "/")};
  if (clean != r.path) return {nullptr, with_query(std::string(clean))};
  return {Lookup(host, clean), ""};
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  Resolution res = Resolve(r);
  if (res.entry != nullptr) return {res.entry->handler, res.entry->pattern};
  if (!res.location.empty()) return {RedirectHandler(std::move(res.location), 301), ""};
  return {NotFound, ""};
}

const std::string* ServeMux::Pattern(const Request& r) const {
  const Resolution res = Resolve(r);
  return res.entry != nullptr ? &res.entry->pattern : nullptr;
}

net::Task<void> ServeMux::Serve(Request& r, ResponseWriter& w) const {
  if (r.target == "*") {
    if (r.proto_minor >= 1) w.header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  Match m = Find(r);
  co_await m.handler(r, w);
}

Handler ServeMux::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { return Serve(r, w); };
}

Handler RedirectHandler(std::string url, int status) {
  return [url = std::move(url), status](Request& r, ResponseWriter& w) -> net::Task<void> {
    w.header().Set("Location", url);
    if (r.method == "GET" || r.method == "HEAD") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
    }
    w.WriteHeader(status);
    if (r.method == "GET") {
      // The short note browsers show while they follow the redirect.
      std::string escaped;
      for (char c : url) {
        switch (c) {
          case '<':
            escaped += "&lt;";
            break;
          case '>':
            escaped += "&gt;";
            break;
          case '&':
            escaped += "&amp;";
            break;
          case '"':
            escaped += "&#34;";
            break;
          case '\'':
            escaped += "&#39;";
            break;
          default:
            escaped += c;
        }
      }
      const std::string body =
          "<a href=\"" + escaped + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
      (void)co_await w.Write(body);
    }
  };
}

}  // namespace zolmer::http
