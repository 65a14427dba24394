/*
 * Runs a console in the test's own process and talks to it over real HTTP. Console builds a Server
 * over a memory store, lets the test attach parts and then serves its handler; the browsers it
 * makes send requests to that port. Get and Post both end in Browser::Send, which adds the jar's
 * cookies and stores those of the answer, so a login carries over to later requests. Accounts are
 * written straight to the store, while signing in uses the real form.
 */
#include "control/testing.h"

#include "base/random.h"
#include "base/strings.h"
#include "http/form.h"

namespace zolmer::control::testing {

Reply Browser::Send(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string jar;
  for (const auto& [k, v] : cookies_) {
    if (!jar.empty()) jar += "; ";
    jar += k + "=" + v;
  }
  if (!jar.empty()) fields.emplace_back("Cookie", jar);
  if (!client_ip_.empty()) fields.emplace_back("X-Forwarded-For", client_ip_);
  // Splits at the first colon only, so the value of an Origin line keeps its own colons. A line
  // without a colon becomes a name with an empty value.
  for (const std::string& h : headers) {
    const auto colon = h.find(':');
    fields.emplace_back(h.substr(0, colon),
                        colon == std::string::npos
                            ? std::string()
                            : std::string(base::TrimSpace(std::string_view(h).substr(colon + 1))));
  }
  Reply r = testing::Send(port_, method, target, host_, fields, body, std::chrono::seconds(30));
  KeepCookies(cookies_, r);
  return r;
}

Reply Browser::Get(const std::string& target, const std::vector<std::string>& headers) {
  return Send("GET", target, headers, "");
}

Reply Browser::Post(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> form,
                    const std::vector<std::string>& headers) {
  // A page is loaded first, as a browser would, so that the jar holds a CSRF token.
  if (!cookies_.contains("zolmer_csrf_dev")) Get("/login");
  // Values keeps repeated names, so a form can send the same field several times.
  http::Values values;
  values.Add("csrf_token", cookies_["zolmer_csrf_dev"]);
  for (auto& [k, v] : form) values.Add(std::move(k), std::move(v));
  std::vector<std::string> all = {"Origin: http://" + host_,
                                  "Content-Type: application/x-www-form-urlencoded"};
  all.insert(all.end(), headers.begin(), headers.end());
  return Send("POST", target, all, values.Encode());
}

ServerOptions Console::DefaultOptions() {
  ServerOptions o;
  o.require_email_verification = false;
  o.dl_dir = "";
  return o;
}

Console::Console(ServerOptions options, std::function<void(Server&)> attach)
    : store(std::make_shared<account::MemStore>()) {
  // OpenSSL is set up here, before the first request starts the blocking pool, so that its
  // clean-up at exit runs after the pool's threads have ended and freed their random state.
  (void)base::RandomBytes(16);
  server = Server::New(store, "zolmer.test", "wss://zolmer.test", std::move(options));
  if (attach) attach(*server);
  http = std::make_unique<http::TestServer>(server->Handler());
}

// Stops serving before the Server and the store behind it are released.
Console::~Console() { http.reset(); }

Browser Console::NewBrowser(std::string host) {
  Browser b(http->port(), std::move(host));
  ++browsers;
  b.set_client_ip("192.0.2." + std::to_string(browsers % 250 + 1));
  return b;
}

account::Account Console::AddWorkspace(const std::string& email, const std::string& slug,
                                       const std::string& password) {
  account::Account a = store->CreateAccount(email, slug, "free").value();
  (void)store->SetPassword(a.id, password).value();
  auto identity = store->IdentityByEmail(a.email).value();
  (void)store->SetEmailVerified(identity.id, base::Now()).value();
  // Read again because the copy above was made before the password and verification were set.
  return store->AccountByID(a.id).value();
}

// Does not check the login's outcome: after a refusal the browser simply has no session cookie,
// which callers can test for.
Browser Console::SignedIn(const std::string& email, const std::string& password,
                          const std::string& code) {
  Browser b = NewBrowser();
  std::vector<std::pair<std::string, std::string>> form = {{"email", email},
                                                           {"password", password}};
  if (!code.empty()) form.emplace_back("mfa_code", code);
  b.Post("/login", form);
  return b;
}

const net::TestCerts& LoopbackPKI() {
  // Made once per process, so that a sink and a mailer share the same authority.
  static const net::TestCerts pki = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return pki;
}

std::shared_ptr<platform::notifications::SMTP> LoopbackMailer(std::string address) {
  auto smtp = std::make_shared<platform::notifications::SMTP>();
  smtp->address = std::move(address);
  smtp->from = "Zolmer <no-reply@zolmer.test>";
  smtp->root_cas_pem = LoopbackPKI().ca_pem;
  return smtp;
}

}  // namespace zolmer::control::testing
