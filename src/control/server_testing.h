#pragma once
// A small HTTP client for the control plane's tests: one connection per request, a cookie jar
// and the same-origin and CSRF fields a browser page would send.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolmer::control::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // a whole response arrived

  // The first value of a header (any case), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The value of the Set-Cookie of that name, if one was set.
  std::optional<std::string> SetCookie(std::string_view name) const;
  // The whole Set-Cookie line of that name, "" when none.
  std::string SetCookieLine(std::string_view name) const;
};

// Sends one request (with Connection: close and Host) and reads the answer until the server
// closes or limit has passed.
Reply Send(int port, std::string_view method, std::string_view target, std::string_view host,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           std::string_view body = {}, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Takes the Set-Cookie lines of reply into jar: a cookie with an empty value or Max-Age=0 leaves.
void KeepCookies(std::map<std::string, std::string>& jar, const Reply& reply);

// A form-posting client: keeps the cookies it is given and sends Origin and the CSRF token on
// unsafe requests once it has the CSRF cookie.
class FormClient {
 public:
  FormClient(int port, std::string host = "console.test") : port_(port), host_(std::move(host)) {}

  Reply Get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {});
  // A form post: Content-Type application/x-www-form-urlencoded, Origin of the host and the
  // X-CSRF-Token of the cookie (when there is one).
  Reply Post(std::string_view target, std::string_view form = {},
             std::vector<std::pair<std::string, std::string>> headers = {});
  Reply Do(std::string_view method, std::string_view target,
           std::vector<std::pair<std::string, std::string>> headers, std::string_view body);

  std::map<std::string, std::string>& cookies() { return cookies_; }
  std::string Cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    return it == cookies_.end() ? std::string() : it->second;
  }
  bool https = false;  // sends X-Forwarded-Proto: https (the loopback peer is trusted)

 private:
  int port_;
  std::string host_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace zolmer::control::testing
