#pragma once
// A console on a loopback port over the memory store, and a small browser for it: a cookie jar
// that sends the CSRF token and a matching Origin with every form, as a page would.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/memstore.h"
#include "control/server.h"
#include "control/server_testing.h"
#include "http/testing.h"
#include "net/testing.h"
#include "platform/notifications/smtp.h"

namespace zolmer::control::testing {

// The password the console tests give their accounts.
inline constexpr const char* kPassword = "correct horse battery";

// Whether the answer's body holds text.
inline bool Shows(const Reply& r, std::string_view text) {
  return r.body.find(text) != std::string::npos;
}

class Browser {
 public:
  explicit Browser(int port, std::string host = "zolmer.test") : port_(port), host_(host) {}
  // A GET, with extra header lines ("Accept: application/json").
  Reply Get(const std::string& target, const std::vector<std::string>& headers = {});
  // A form POST with the jar's CSRF token and an Origin naming the Host.
  Reply Post(const std::string& target, std::vector<std::pair<std::string, std::string>> form,
             const std::vector<std::string>& headers = {});
  // Any request, sent as it is but for the cookies.
  Reply Send(const std::string& method, const std::string& target,
             const std::vector<std::string>& headers, const std::string& body);

  std::map<std::string, std::string>& cookies() { return cookies_; }
  // The client address the console sees (through X-Forwarded-For from the trusted loopback),
  // so that tests of many visitors stay clear of the per-address limits.
  void set_client_ip(std::string ip) { client_ip_ = std::move(ip); }
  const std::string& host() const { return host_; }

 private:
  int port_;
  std::string host_;
  std::map<std::string, std::string> cookies_;
  std::string client_ip_;
};

// A console: the memory store, a Server over it and its Handler on a loopback port.
struct Console {
  // attach runs on the Server before its Handler is built (WithMetrics, WithClients, ...).
  explicit Console(ServerOptions options = DefaultOptions(),
                   std::function<void(Server&)> attach = nullptr);
  ~Console();
  // Downloads off, verification off, no mail.
  static ServerOptions DefaultOptions();

  // A browser with a fresh cookie jar and a client address of its own.
  Browser NewBrowser(std::string host = "zolmer.test");
  // A workspace with a password; the owner's address is verified.
  account::Account AddWorkspace(const std::string& email, const std::string& slug,
                                const std::string& password);
  // A browser signed in with the password (and code when given).
  Browser SignedIn(const std::string& email, const std::string& password,
                   const std::string& code = "");

  std::shared_ptr<account::MemStore> store;
  std::shared_ptr<Server> server;
  std::unique_ptr<http::TestServer> http;
  int browsers = 0;
};

// The test certificate authority and certificate of loopback ("localhost", 127.0.0.1), for SMTP
// sinks and the mailers that reach them.
const net::TestCerts& LoopbackPKI();
// The console's mailer for a sink listening at address, trusting LoopbackPKI's authority.
std::shared_ptr<platform::notifications::SMTP> LoopbackMailer(std::string address);

}  // namespace zolmer::control::testing
