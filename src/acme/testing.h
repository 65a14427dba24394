#pragma once

#include <memory>
#include <string>

#include "net/testing.h"

namespace zolmer::acme {

// Debian's pebble ACME test server with pebble-challtestsrv answering its DNS queries (every
// name resolves to 127.0.0.1 unless told otherwise), on free loopback ports, with random
// validation delays turned off. Both are killed when the object goes.
class Pebble {
 public:
  // Starts both; tls_port is where pebble connects to check TLS-ALPN-01 challenges. Null when
  // pebble is not installed; throws when it is but does not come up.
  static std::unique_ptr<Pebble> Start(int tls_port);
  ~Pebble();

  std::string DirectoryUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // A PEM file trusting pebble's own HTTPS certificate.
  const std::string& CaFile() const { return ca_file_; }
  // The root that pebble issues under (changes with every start).
  std::string RootPem() const;
  // Makes pebble resolve host to ipv4 ("" restores the default answer).
  void SetAddress(const std::string& host, const std::string& ipv4) const;
  // What both programs logged, for failure messages.
  std::string Logs() const;

 private:
  Pebble() = default;
  std::string dir_;
  std::string ca_file_;
  int port_ = 0;
  int management_port_ = 0;
  int dns_management_port_ = 0;
  std::unique_ptr<net::ChildProcess> challtestsrv_;
  std::unique_ptr<net::ChildProcess> pebble_;
};

}  // namespace zolmer::acme
