#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "net/stream.h"

// ASSERT_TRUE and friends return from the function, which a coroutine cannot do: these record the
// failure and leave a Task<void> coroutine instead.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!static_cast<bool>(cond)) {                \
      ADD_FAILURE() << "Expected to hold: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    if (!((a) == (b))) {   \
      EXPECT_EQ(a, b);     \
      co_return;           \
    }                      \
  } while (0)

namespace zolmer::net {

// Runs body(executor) as a coroutine on a fresh single-threaded io_context until everything it
// started has finished; an exception in the body is rethrown.
template <typename F>
void RunTest(F body) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, body(io.get_executor()), boost::asio::use_future);
  io.run();
  done.get();
}

// Reads until the end of the stream; an error is returned as the text "<error: message>" at the
// end.
Task<std::string> ReadAll(Stream& stream);

// A child process for tests (a proxy, a peer written in another language); killed and reaped when
// the object goes.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with the arguments; returns false when it cannot be started.
  bool Start(const std::vector<std::string>& argv);
  ~ChildProcess();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Waits until something accepts TCP connections on address ("host:port"), up to about ten
// seconds; false when nothing did.
bool WaitForListener(const std::string& address);

// The path of an executable file of this name found on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// A new file in the temporary directory holding contents; its path. The caller removes it.
std::string WriteTempFile(const std::string& contents);

// A port that was free a moment ago, for programs that cannot be told to pick their own. No
// other test process on the machine is handed the same one while this process lives.
int FreePort();
// Claims port for this process among the test processes of the machine, for as long as it
// lives: false when another living process has claimed it. (FreePort's own check, apart.)
bool ClaimPortAcrossProcesses(int port);
// The first of a few consecutive ports that neither FreePort nor the kernel (for port 0 and
// outgoing connections) hands out: for a program given a range of ports to choose from.
int PortRangeStart();

// A deterministic test pattern of n bytes that differs with the seed.
std::string Pattern(std::size_t n, unsigned seed);

// A throw-away certificate authority and a server certificate it signed, as PEM text, for tests
// that need real certificate checks.
struct TestCerts {
  std::string ca_pem;
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// Makes fresh certificates; the server certificate names the given DNS names and IP addresses.
TestCerts MakeTestCerts(const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips);

}  // namespace zolmer::net
