/*
 * Starts the relay and agent programs as child processes on loopback ports and talks HTTP to them.
 * RelayProcess picks three ports, and Start returns once the relay has named its mode and the
 * probed ports answer. StartAgent takes the control address and token from such a relay. Exchange
 * and Get return the raw response text, which StatusOf, HeaderOf and BodyOfResponse take apart.
 */
#include "support/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "http/testing.h"
#include "support/sockets.h"

namespace zolmer::testing {

using namespace std::chrono_literals;

RelayProcess::RelayProcess(Options options)
    : options_(std::move(options)),
      public_port_(FreePort()),
      control_port_(FreePort()),
      admin_port_(FreePort()) {
  // A port that was free when picked may be taken by another test before the relay binds it:
  // then the relay gets new ones.
  for (int attempt = 0;; ++attempt) {
    try {
      Start();
      return;
    } catch (const std::runtime_error& e) {
      // Attempts 0 to 4 allow five starts in all. Failures other than a taken port are rethrown at
      // once, as new ports would not cure them.
      if (attempt == 4 || !std::string_view(e.what()).contains("address already in use")) throw;
      // The failed relay may still run and hold some of its ports, so it is killed before new ones
      // are picked.
      Stop();
      public_port_ = FreePort();
      control_port_ = FreePort();
      admin_port_ = FreePort();
    }
  }
}

namespace {

// Waits until something accepts connections on the loopback port.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  // A refused connection returns at once, hence the short sleep between tries.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

void RelayProcess::Start() {
  ProcessOptions o;
  o.args = {"relay",
            "-token",
            options_.token,
            "-domain",
            options_.domain,
            "-public",
            "127.0.0.1:" + std::to_string(public_port_),
            "-control",
            "127.0.0.1:" + std::to_string(control_port_),
            "-admin",
            "127.0.0.1:" + std::to_string(admin_port_)};
  // In this mode the public address is passed a second time as the flag's value, and the control
  // port is not probed below.
  if (options_.behind_proxy) {
    o.args.push_back("-behind-proxy");
    o.args.push_back("127.0.0.1:" + std::to_string(public_port_));
  }
  o.args.insert(o.args.end(), options_.extra_args.begin(), options_.extra_args.end());
  o.env = options_.env;
  process_ = std::make_unique<Process>(o);
  // The relay names its mode once every listener holds its port, and a port another process
  // holds ends it before that line; the ports are tried as well, as a client would.
  const bool up = options_.behind_proxy
                      ? process_->WaitForStderr("relay: BEHIND-PROXY mode", 20s) &&
                            WaitForPort(public_port_, 20s) && WaitForPort(admin_port_, 20s)
                      : process_->WaitForStderr("relay: DEV mode", 20s) &&
                            WaitForPort(public_port_, 20s) && WaitForPort(control_port_, 20s) &&
                            WaitForPort(admin_port_, 20s);
  // Another process may be the one answering on a port the relay could not bind.
  if (!up || process_->err().find("address already in use") != std::string::npos ||
      process_->Wait(0ms).has_value()) {
    throw std::runtime_error("relay did not start: " + process_->err());
  }
}

// Ports and options stay the same, so an agent or client that knows the old addresses can reach
// the new relay.
void RelayProcess::Restart() {
  Stop();
  Start();
}

void RelayProcess::Stop() {
  if (!process_) return;
  // SIGKILL gives the relay no chance to shut down in order. Waiting for its exit frees the ports
  // before Start binds them again.
  process_->Signal(SIGKILL);
  process_->Wait(10s);
}

std::unique_ptr<Process> StartAgent(const RelayProcess& relay, std::vector<std::string> routes,
                                    std::vector<std::string> extra_args,
                                    std::map<std::string, std::optional<std::string>> env,
                                    bool wait_connected) {
  ProcessOptions o;
  o.args = {"agent", "-relay", relay.control(), "-token", relay.token()};
  for (const auto& r : routes) {
    o.args.push_back("-route");
    o.args.push_back(r);
  }
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = std::move(env);
  // Points the agent away from the configuration of whoever runs the tests. A caller's own entry
  // wins, even nullopt, which removes the variable.
  if (!o.env.contains("XDG_CONFIG_HOME")) o.env["XDG_CONFIG_HOME"] = "/nonexistent-config-home";
  auto p = std::make_unique<Process>(o);
  // On failure p is destroyed while the exception leaves, which kills the agent.
  if (wait_connected && !p->WaitForStderr("agent: connected", 20s)) {
    throw std::runtime_error("agent did not connect: " + p->err() + p->out());
  }
  return p;
}

std::string Exchange(int port, const std::string& request) {
  http::RawClient c(port);
  c.Send(request);
  std::string r = c.ReadResponse();
  // Without the blank line that ends the headers the response is incomplete, so whatever else
  // arrives is appended.
  if (r.find("\r\n\r\n") == std::string::npos) r += c.ReadToClose(2s);
  return r;
}

// The headers text is pasted in as it is, so each header in it must end with its own CRLF, as in
// "X-A: 1\r\n".
std::string Get(int port, const std::string& host, const std::string& target,
                const std::string& headers) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                            "Connection: close\r\n\r\n");
}

int StatusOf(const std::string& response) {
  // In "HTTP/1.1 200" the code takes indexes 9 to 11, so 12 characters are needed; a shorter or
  // different start gives 0.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string HeaderOf(const std::string& response, const std::string& name) {
  const auto end = response.find("\r\n\r\n");
  std::size_t pos = response.find("\r\n");
  // pos stands on the CRLF before a header line, which skips the status line. The CRLF after the
  // last header is where end points, so the loop stops before the body.
  while (pos != std::string::npos && pos < end) {
    const std::size_t next = response.find("\r\n", pos + 2);
    const std::string line = response.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    // Equal lengths are checked first, so name[i] stays in range in the comparison, which ignores
    // case.
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    pos = next;
  }
  // A missing header and one with an empty value both give "".
  return "";
}

std::string BodyOfResponse(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string body = response.substr(at + 4);
  std::string te = HeaderOf(response, "Transfer-Encoding");
  // The value must be exactly "chunked"; with another value the body is returned undecoded.
  if (te != "chunked") return body;
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    // The size is hexadecimal and parsing stops at the first other character: "1a;x" gives 26. A
    // line that does not start with a number makes stoul throw.
    const std::size_t n = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (n == 0) break;
    out += body.substr(line_end + 2, n);
    // Skips the size line's CRLF, the data and the data's CRLF. For "5\r\nhello\r\n0\r\n\r\n"
    // line_end is 1, so pos becomes 1 + 2 + 5 + 2 = 10, the "0" that ends the body.
    pos = line_end + 2 + n + 2;
  }
  return out;
}

}  // namespace zolmer::testing
