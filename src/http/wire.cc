#include "http/wire.h"

#include <algorithm>
#include <ctime>

namespace zolmer::http {

const std::string& HttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

namespace {

// Whether s holds a CR or an LF. Every field of every head passes here: two scans by memchr,
// which compares many bytes at a time (find_first_of with the set of two would call it once for
// every byte instead).
bool HasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // A value holding a line break would let it inject header lines of its own. Other control
  // bytes (NUL included) cannot end a line and are written as they are.
  if (HasLineBreak(name) || HasLineBreak(value)) return;
  // One growth of the string for the whole line. (The length the operation is passed is not
  // used: this standard library passes the new capacity when the string grows.)
  const std::size_t start = out.size();
  const std::size_t end = start + name.size() + value.size() + 4;
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    char* at = std::copy(name.begin(), name.end(), p + start);
    *at++ = ':';
    *at++ = ' ';
    at = std::copy(value.begin(), value.end(), at);
    *at++ = '\r';
    *at = '\n';
    return end;
  });
}

void AppendHeader(std::string& out, const Header& header) {
  if (const HeaderBlock* block = header.block()) out.append(block->wire());
  for (const auto& f : header.own_fields()) AppendField(out, f.name, f.value);
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PathUnescape into out, which keeps its room.
base::Result<void> PathUnescapeInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return base::Fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
    }
    const int hi = Unhex(s[i + 1]);
    const int lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return {};
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (auto r = PathUnescapeInto(s, out); !r) return base::Fail(r.error());
  return out;
}

base::Result<void> ParseTarget(std::string_view target, Target& t) {
  t.path.clear();
  t.raw_path.clear();
  t.raw_query.clear();
  t.host.clear();
  if (target.empty()) return base::Fail("empty request target");
  if (target == "*") {
    t.path = t.raw_path = "*";
    return {};
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) return base::Fail("invalid request target");
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find_first_of("/?");
    t.host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  const auto q = rest.find('?');
  t.raw_path.assign(rest.substr(0, q));
  if (t.raw_path.empty()) t.raw_path = "/";
  if (q != std::string_view::npos) t.raw_query.assign(rest.substr(q + 1));
  return PathUnescapeInto(t.raw_path, t.path);
}

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (auto r = ParseTarget(target, t); !r) return base::Fail(r.error());
  return t;
}

}  // namespace zolmer::http
