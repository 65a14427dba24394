#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolmer::dns::testing {

// StubServer is an authoritative-looking DNS server on a loopback UDP port for tests. It answers
// A, AAAA and CNAME questions from a table (following CNAMEs inside the table the way a
// recursive resolver would), NXDOMAIN for names it does not know and SERVFAIL for names marked
// failing. Names are matched ignoring case and a trailing dot.
class StubServer {
 public:
  StubServer();  // binds 127.0.0.1:0 and starts answering
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form ResolverOptions::servers takes.
  std::string address() const;

  void AddA(std::string_view name, std::string_view ipv4);
  void AddAAAA(std::string_view name, std::string_view ipv6);
  void AddCNAME(std::string_view name, std::string_view target);
  void Fail(std::string_view name);

  // How many questions of any type were asked about the name.
  int Questions(std::string_view name) const;

 private:
  struct Records {
    std::string cname;
    std::vector<std::array<std::uint8_t, 4>> a;
    std::vector<std::array<std::uint8_t, 16>> aaaa;
  };
  void Serve();
  std::string Answer(std::string_view query);

  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Records> records_;
  std::set<std::string> failing_;
  std::map<std::string, int> questions_;
  std::thread thread_;
};

}  // namespace zolmer::dns::testing
