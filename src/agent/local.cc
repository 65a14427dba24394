/*
 * Takes route names off incoming streams and connects to local services over TCP or UDP. DialLocal
 * and DialLocalUDP both get their candidate addresses from DialAddrs, and Probe reuses DialLocal
 * to test targets. The dial functions do not touch LocalDialGate, so whoever dials has to pair
 * TryAcquire with Release.
 */
#include "agent/local.h"

#include "base/hostport.h"
#include "base/log.h"
#include "net/tcp.h"
#include "net/timeout.h"

namespace zolmer::agent {

using namespace std::chrono_literals;

const base::Error kRouteNameTooLong = base::Error::New("route name too long");

net::Task<base::Result<std::string>> ReadRouteName(net::Stream& stream) {
  std::string name;
  char c;
  while (true) {
    auto n = co_await stream.ReadSome(std::span<char>(&c, 1));
    if (!n) co_return base::Fail(n.error());
    // The newline is checked before the length, so 254 characters and a newline pass, while a
    // 255th character that is not a newline fails.
    if (c == '\n') co_return name;
    if (name.size() == kMaxRouteName) co_return base::Fail(kRouteNameTooLong);
    name.push_back(c);
  }
}

std::vector<std::string> DialAddrs(std::string_view target) {
  auto hp = base::SplitHostPort(target);
  if (!hp) return {std::string(target)};
  if (hp->host.empty() || hp->host == "127.0.0.1" || hp->host == "localhost" || hp->host == "::1") {
    return {"127.0.0.1:" + hp->port, "[::1]:" + hp->port};
  }
  return {std::string(target)};
}

net::Task<base::Result<std::unique_ptr<net::Stream>>> DialLocal(std::string target,
                                                                base::Duration timeout) {
  std::optional<base::Error> last;
  for (const auto& addr : DialAddrs(target)) {
    if (timeout > base::Duration::zero()) {
      auto conn = co_await net::WithTimeout(timeout, net::DialTCP(addr));
      if (conn) co_return conn;
      last = conn.error();
    } else {
      auto conn = co_await net::DialTCP(addr);
      if (conn) co_return conn;
      last = conn.error();
    }
  }
  // DialAddrs returns at least one address, so a loop that ends without a connection has set last.
  co_return base::Fail(*last);
}

// fetch_add returns the count before this call: at a limit of 1024, an old value of 1023 is
// admitted, while 1024 is refused and taken back. After false the caller holds no place and must
// not call Release.
bool LocalDialGate::TryAcquire() {
  if (in_flight_.fetch_add(1) < limit_) return true;
  in_flight_.fetch_sub(1);
  if (!refusing_.exchange(true)) {
    base::Logf(
        "agent: {} local connections are being opened; resetting new streams until one "
        "completes",
        limit_);
  }
  return false;
}

void LocalDialGate::Release() {
  // Once the dials in flight have fallen to half the bound the flood is over: the next refusal
  // is logged again.
  if (in_flight_.fetch_sub(1) - 1 <= limit_ / 2) refusing_.store(false);
}

net::Task<base::Result<std::unique_ptr<net::UdpConn>>> DialLocalUDP(std::string target) {
  // A UDP dial succeeds whether or not anything listens, so the first address of the loopback
  // pair would always be taken: an address given outright is the one used.
  if (auto hp = base::SplitHostPort(target); hp && !hp->host.empty() && hp->host != "localhost") {
    co_return co_await net::DialUDP(std::move(target));
  }
  std::optional<base::Error> last;
  for (const auto& addr : DialAddrs(target)) {
    auto conn = co_await net::DialUDP(addr);
    if (conn) co_return conn;
    last = conn.error();
  }
  if (!last) co_return base::Fail("no usable local address");
  co_return base::Fail(*last);
}

// Targets are probed one after another, and the map is held by reference, so it must outlive the
// task. A silent loopback target can use up the limit on both addresses, 3 s in all.
net::Task<std::map<std::string, bool>> Probe(const std::map<std::string, std::string>& targets) {
  std::map<std::string, bool> health;
  for (const auto& [name, target] : targets) {
    auto conn = co_await DialLocal(target, 1500ms);
    if (conn) (*conn)->Close();
    health[name] = conn.has_value();
  }
  co_return health;
}

}  // namespace zolmer::agent
