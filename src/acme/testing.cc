/*
 * Runs a throwaway ACME server and its DNS responder as child processes and talks to their
 * management ports over HTTP. Start writes a test certificate, picks ports, launches the responder
 * first and then the server that queries it, and returns the object once the listeners answer. The
 * later calls use the ports kept from the attempt that succeeded. Certificates, configuration and
 * logs share one temporary directory, which the destructor removes after both children are gone.
 */
#include "acme/testing.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "acme/http.h"
#include "base/context.h"

namespace zolmer::acme {
namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened gives an empty string, so logs can be collected even before a
// program has written one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::unique_ptr<Pebble> Pebble::Start(int tls_port) {
  const std::string pebble = net::FindProgram("pebble");
  const std::string challtestsrv = net::FindProgram("pebble-challtestsrv");
  const std::string sh = net::FindProgram("sh");
  // The shell is required too, because both programs are launched through it to redirect their
  // output.
  if (pebble.empty() || challtestsrv.empty() || sh.empty()) return nullptr;

  // The constructor is private, so make_unique cannot be used. From here on p owns the directory
  // and the children, and an exception cleans up through the destructor.
  std::unique_ptr<Pebble> p(new Pebble());
  std::string tmpl = (std::filesystem::temp_directory_path() / "pebble-XXXXXX").string();
  p->dir_ = mkdtemp(tmpl.data());
  const auto certs = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  p->ca_file_ = p->dir_ + "/ca.pem";
  WriteFile(p->ca_file_, certs.ca_pem);
  WriteFile(p->dir_ + "/cert.pem", certs.cert_pem);
  WriteFile(p->dir_ + "/key.pem", certs.key_pem);

  // The ports are chosen before the programs bind them, so another program may take one
  // meanwhile: a few attempts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Children of a failed attempt go first, so that they no longer hold ports or write to the
    // logs that the next attempt reopens.
    p->pebble_.reset();
    p->challtestsrv_.reset();
    const int dns_port = net::FreePort();
    p->dns_management_port_ = net::FreePort();
    p->port_ = net::FreePort();
    p->management_port_ = net::FreePort();
    const std::string dns = "127.0.0.1:" + std::to_string(dns_port);
    const std::string dns_management = "127.0.0.1:" + std::to_string(p->dns_management_port_);
    p->challtestsrv_ = std::make_unique<net::ChildProcess>();
    // exec puts the program in the shell's place, so the process that ChildProcess holds is the
    // program itself. The quoted empty words reach it as empty arguments.
    p->challtestsrv_->Start(
        {sh, "-c",
         "exec " + challtestsrv + " -dns01 " + dns + " -management " + dns_management +
             " -defaultIPv4 127.0.0.1 -defaultIPv6 '' -http01 '' -https01 '' -tlsalpn01 '' >" +
             p->dir_ + "/challtestsrv.log 2>&1"});
    // The server is not launched until its DNS responder listens; otherwise the next attempt
    // starts over with new ports.
    if (!net::WaitForListener(dns_management)) continue;

    const std::string config = p->dir_ + "/config.json";
    // tlsPort comes from the caller, who answers challenges there; httpPort is just a free port on
    // which nothing is started here.
    WriteFile(config, R"({"pebble": {"listenAddress": "127.0.0.1:)" + std::to_string(p->port_) +
                          R"(", "managementListenAddress": "127.0.0.1:)" +
                          std::to_string(p->management_port_) + R"(", "certificate": ")" + p->dir_ +
                          R"(/cert.pem", "privateKey": ")" + p->dir_ +
                          R"(/key.pem", "httpPort": )" + std::to_string(net::FreePort()) +
                          R"(, "tlsPort": )" + std::to_string(tls_port) +
                          R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
    p->pebble_ = std::make_unique<net::ChildProcess>();
    p->pebble_->Start({sh, "-c",
                       "PEBBLE_VA_NOSLEEP=1 exec " + pebble + " -config " + config +
                           " -dnsserver " + dns + " >" + p->dir_ + "/pebble.log 2>&1"});
    // Both ports must answer: clients use the first, and RootPem fetches from the second.
    if (net::WaitForListener("127.0.0.1:" + std::to_string(p->port_)) &&
        net::WaitForListener("127.0.0.1:" + std::to_string(p->management_port_))) {
      return p;
    }
  }
  // The message is built while p still exists; unwinding then deletes the directory with the logs.
  throw std::runtime_error("pebble did not start:\n" + p->Logs());
}

Pebble::~Pebble() {
  // The resets are explicit because members are destroyed after this body, and the children would
  // still be writing logs into the directory while it is removed.
  pebble_.reset();
  challtestsrv_.reset();
  std::filesystem::remove_all(dir_);
}

std::string Pebble::RootPem() const {
  // ca_file_ vouches for the HTTPS listener alone; the root fetched through it is a different one,
  // under which certificates are issued.
  HttpClient http({.ca_file = ca_file_});
  auto r = http.Do(base::Context::Background(), "GET",
                   "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0");
  if (!r || r->status != 200) throw std::runtime_error("pebble's root is not available");
  return r->body;
}

void Pebble::SetAddress(const std::string& host, const std::string& ipv4) const {
  HttpClient http({.allow_http = true});
  const std::string base = "http://127.0.0.1:" + std::to_string(dns_management_port_);
  auto r = ipv4.empty() ? http.Do(base::Context::Background(), "POST", base + "/clear-a",
                                  R"({"host":")" + host + R"(."})", "application/json")
                        : http.Do(base::Context::Background(), "POST", base + "/add-a",
                                  R"({"host":")" + host + R"(.","addresses":[")" + ipv4 + R"("]})",
                                  "application/json");
  if (!r || r->status != 200) throw std::runtime_error("pebble-challtestsrv refused a record");
}

std::string Pebble::Logs() const {
  return "== pebble\n" + ReadFile(dir_ + "/pebble.log") + "== pebble-challtestsrv\n" +
         ReadFile(dir_ + "/challtestsrv.log");
}

}  // namespace zolmer::acme
