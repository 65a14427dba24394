#include "control/testing.h"

#include "base/random.h"
#include "base/strings.h"
#include "http/form.h"

namespace zolmer::control::testing {

namespace {

Reply Parse(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon),
                             std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    pos = next;
  }
  return r;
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

Reply Browser::Send(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  if (!cookies_.empty()) {
    req += "Cookie: ";
    bool first = true;
    for (const auto& [k, v] : cookies_) {
      if (!first) req += "; ";
      first = false;
      req += k + "=" + v;
    }
    req += "\r\n";
  }
  if (!client_ip_.empty()) req += "X-Forwarded-For: " + client_ip_ + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  http::RawClient c(port_);
  c.Send(req);
  Reply r = Parse(c.ReadToClose(std::chrono::seconds(30)));
  for (const std::string& set : r.All("Set-Cookie")) {
    const std::string pair = set.substr(0, set.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    const bool gone = value.empty() || set.find("Max-Age=0") != std::string::npos;
    if (gone) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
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
  return store->AccountByID(a.id).value();
}

Browser Console::SignedIn(const std::string& email, const std::string& password,
                          const std::string& code) {
  Browser b = NewBrowser();
  std::vector<std::pair<std::string, std::string>> form = {{"email", email},
                                                           {"password", password}};
  if (!code.empty()) form.emplace_back("mfa_code", code);
  b.Post("/login", form);
  return b;
}

}  // namespace zolmer::control::testing
