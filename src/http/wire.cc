#include "http/wire.h"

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

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // A value holding a line break would let it inject header lines of its own.
  if (name.find_first_of("\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  out.append(name).append(": ").append(value).append("\r\n");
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

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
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
  return out;
}

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target.empty()) return base::Fail("empty request target");
  if (target == "*") {
    t.path = t.raw_path = "*";
    return t;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) return base::Fail("invalid request target");
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find_first_of("/?");
    t.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  const auto q = rest.find('?');
  t.raw_path = std::string(rest.substr(0, q));
  if (t.raw_path.empty()) t.raw_path = "/";
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = PathUnescape(t.raw_path);
  if (!path) return base::Fail(path.error());
  t.path = std::move(*path);
  return t;
}

}  // namespace zolmer::http
