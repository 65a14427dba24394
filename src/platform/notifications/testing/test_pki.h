#pragma once

#include <string>
#include <vector>

namespace zolmer::platform::notifications::testing {

// A throw-away certificate authority and one server certificate it signed, in PEM.
struct TestPKI {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// Makes a fresh CA and a server certificate valid for the given DNS names and IP addresses.
TestPKI MakeTestPKI(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses);

}  // namespace zolmer::platform::notifications::testing
