#include "http/serve_mux.h"

#include <algorithm>
#include <stdexcept>

#include "base/hostport.h"
#include "base/url.h"
#include "http/status.h"

namespace zolmer::http {
namespace {

// The host of a request without its port, for host-specific patterns.
std::string StripHostPort(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  auto hp = base::SplitHostPort(host);
  return hp ? hp->host : std::string(host);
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
  for (const auto& e : entries_) {
    if (e.pattern == pattern)
      throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  Entry e;
  e.pattern = pattern;
  const auto slash = pattern.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("http: pattern needs a path");
  e.host = pattern.substr(0, slash);
  e.path = pattern.substr(slash);
  e.handler = std::move(handler);
  entries_.push_back(std::move(e));
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.path.size() > b.path.size(); });
}

const ServeMux::Entry* ServeMux::Lookup(std::string_view host, std::string_view path) const {
  // Host-specific patterns take precedence over general ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries_) {
      if ((pass == 0) == e.host.empty()) continue;
      if (pass == 0 && e.host != host) continue;
      const bool subtree = e.path.back() == '/';
      if (subtree ? path.starts_with(e.path) : path == e.path) return &e;
    }
  }
  return nullptr;
}

bool ServeMux::ShouldRedirect(std::string_view host, std::string_view path) const {
  for (const auto& e : entries_) {
    if (!e.host.empty() && e.host != host) continue;
    if (e.path == path) return false;
  }
  const std::string with_slash = std::string(path) + "/";
  for (const auto& e : entries_) {
    if (!e.host.empty() && e.host != host) continue;
    if (e.path == with_slash) return true;
  }
  return false;
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  const std::string host = StripHostPort(r.host);
  if (r.method == "CONNECT") {
    if (const Entry* e = Lookup(host, r.path)) return {e->handler, e->pattern};
    return {NotFound, ""};
  }
  const std::string clean = CleanPath(r.path);
  // The clean path was decoded from the request: it goes into Location escaped, so that a
  // backslash, "?" or "#" in it cannot turn it into another site's address or another query.
  auto with_query = [&](std::string path) {
    base::URL u;
    u.path = std::move(path);
    std::string location = u.EscapedPath();
    return r.raw_query.empty() ? location : location + "?" + r.raw_query;
  };
  if (ShouldRedirect(host, clean)) return {RedirectHandler(with_query(clean + "/"), 301), ""};
  if (clean != r.path) return {RedirectHandler(with_query(clean), 301), ""};
  if (const Entry* e = Lookup(host, clean)) return {e->handler, e->pattern};
  return {NotFound, ""};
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
