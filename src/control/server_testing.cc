/*
 * Sends HTTP requests to a port for tests and turns the bytes that come back into a Reply. A
 * FormClient call adds browser-like fields and its cookies, passes through Do to Send, and on the
 * way back KeepCookies folds the reply's Set-Cookie lines into the client's jar, so that the next
 * call carries them. Send itself keeps no state between calls: it opens a client, writes one
 * request and parses what arrived. Header names are compared without regard to case, and repeated
 * headers stay separate entries in arrival order.
 */
#include "control/server_testing.h"

#include <optional>

#include "base/strings.h"
#include "http/testing.h"

namespace zolmer::control::testing {
namespace {

// Each round reads a hex size line, copies that many bytes and skips the CRLF behind them.
// "5\r\nhello\r\n0\r\n\r\n" gives n = 5, appends "hello", drops 7 bytes and stops at the zero
// size. A body cut short yields what had arrived, since substr and min clamp to what is left.
std::string Dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    if (n == 0) break;
    in.remove_prefix(eol + 2);
    out.append(in.substr(0, n));
    in.remove_prefix(std::min(in.size(), n + 2));
  }
  return out;
}

}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Reply::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Reply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::string Reply::SetCookieLine(std::string_view name) const {
  for (const auto& line : All("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return line;
  }
  return "";
}

std::optional<std::string> Reply::SetCookie(std::string_view name) const {
  std::string line = SetCookieLine(name);
  // An empty line means no such cookie. A cookie set to nothing, "a=; Path=/", still has a line
  // and so returns "" rather than nullopt.
  if (line.empty()) return std::nullopt;
  line = line.substr(name.size() + 1);
  return line.substr(0, line.find(';'));
}

Reply Send(int port, std::string_view method, std::string_view target, std::string_view host,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
           std::chrono::milliseconds limit) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding"))
      has_length = true;
    req += k + ": " + v + "\r\n";
  }
  // A POST states a length even for an empty body. A caller who passes either framing header keeps
  // control of the framing, and nothing is added.
  if (!has_length && (!body.empty() || method == "POST")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  http::RawClient c(port);
  c.Send(req);
  std::string raw = c.ReadToClose(limit);
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // The headers did not end within the limit: the default Reply goes back, with status 0 and
  // complete false.
  if (end == std::string::npos) return r;
  std::string_view head(raw.data(), end);
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 303 See Other" gives "303".
  if (status_line.size() >= 12) r.status = std::stoi(std::string(status_line.substr(9, 3)));
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    auto e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  std::string rest = raw.substr(end + 4);
  if (base::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked")) {
    r.complete = rest.find("0\r\n\r\n") != std::string::npos;
    r.body = Dechunk(rest);
  } else if (r.Has("Content-Length")) {
    std::size_t n = std::stoul(r.Header("Content-Length"));
    // An answer to HEAD may state a length but carries no body, so its headers alone make it
    // complete.
    r.complete = method == "HEAD" || rest.size() >= n;
    r.body = method == "HEAD" ? "" : rest.substr(0, n);
  } else {
    r.complete = true;
    r.body = rest;
  }
  return r;
}

Reply FormClient::Get(std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers) {
  return Do("GET", target, std::move(headers), {});
}

Reply FormClient::Post(std::string_view target, std::string_view form,
                       std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  headers.emplace_back("Origin", std::string(https ? "https://" : "http://") + host_);
  // The token is echoed from the jar, so a Post made before a reply has set this cookie goes out
  // without X-CSRF-Token.
  std::string csrf = Cookie(https ? "__Host-zolmer_csrf" : "zolmer_csrf_dev");
  if (!csrf.empty()) headers.emplace_back("X-CSRF-Token", csrf);
  return Do("POST", target, std::move(headers), form);
}

Reply FormClient::Do(std::string_view method, std::string_view target,
                     std::vector<std::pair<std::string, std::string>> headers,
                     std::string_view body) {
  if (https) headers.emplace_back("X-Forwarded-Proto", "https");
  std::string jar;
  for (const auto& [k, v] : cookies_) {
    if (!jar.empty()) jar += "; ";
    jar += k + "=" + v;
  }
  if (!jar.empty()) headers.emplace_back("Cookie", jar);
  Reply r = Send(port_, method, target, host_, headers, body);
  KeepCookies(cookies_, r);
  return r;
}

void KeepCookies(std::map<std::string, std::string>& jar, const Reply& reply) {
  for (const auto& line : reply.All("Set-Cookie")) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    // In "a=b; Path=/" the '=' is at 1 and the ';' at 3, so the value is 3 - 1 - 1 = 1 character.
    // Without a ';' the count is huge and substr clamps it to the rest of the line.
    std::string value = line.substr(eq + 1, line.find(';') - eq - 1);
    if (value.empty() || line.find("Max-Age=0") != std::string::npos) {
      jar.erase(name);
    } else {
      jar[name] = value;
    }
  }
}

}  // namespace zolmer::control::testing
