#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/testing.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolmer::testing {

using net::FreePort;

// A relay in development mode on fresh loopback ports, with its output collected.
class RelayProcess {
 public:
  struct Options {
    std::string token = "secret-token";
    std::string domain = "localhost";
    std::vector<std::string> extra_args;
    // Behind-proxy mode on the public port instead of development mode.
    bool behind_proxy = false;
    std::map<std::string, std::optional<std::string>> env;
  };
  explicit RelayProcess(Options options);
  RelayProcess() : RelayProcess(Options{}) {}

  int public_port() const { return public_port_; }
  int control_port() const { return control_port_; }
  int admin_port() const { return admin_port_; }
  std::string control() const { return "127.0.0.1:" + std::to_string(control_port_); }
  const std::string& token() const { return options_.token; }
  Process& process() { return *process_; }
  // Restarts on the same ports.
  void Restart();
  void Stop();

 private:
  void Start();
  Options options_;
  int public_port_, control_port_, admin_port_;
  std::unique_ptr<Process> process_;
};

// `zolmer agent` publishing routes to a relay; waits until the agent says it is connected.
std::unique_ptr<Process> StartAgent(const RelayProcess& relay, std::vector<std::string> routes,
                                    std::vector<std::string> extra_args = {},
                                    std::map<std::string, std::optional<std::string>> env = {},
                                    bool wait_connected = true);

// A whole HTTP exchange over a fresh connection to 127.0.0.1:port: the raw request text
// (ending in the blank line, plus any body) and the raw response as received until the response
// is complete or the connection closes.
std::string Exchange(int port, const std::string& request);

// A request for host and target with extra header lines ("Name: value\r\n" each).
std::string Get(int port, const std::string& host, const std::string& target,
                const std::string& headers = "");

// The status code of a raw response, or 0.
int StatusOf(const std::string& response);
// The value of a header of a raw response (first one, name compared without case), or "".
std::string HeaderOf(const std::string& response, const std::string& name);
// The body of a raw response, chunked encoding decoded.
std::string BodyOfResponse(const std::string& response);

}  // namespace zolmer::testing
