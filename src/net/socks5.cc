/*
 * Opens a connection to a target through a SOCKS5 proxy. DialSocks5 connects to the proxy, runs
 * Socks5Connect on that stream and returns the same stream, or closes it and prefixes the error.
 * Socks5Connect checks the target and builds the whole request before it sends a byte, then takes
 * the greeting, the method choice, the request and the reply strictly in turn. Its reads ask for
 * exact lengths, so bytes the target sends right after the reply stay in the stream for the
 * caller.
 */
#include "net/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/hostport.h"
#include "base/strconv.h"
#include "net/tcp.h"

namespace zolmer::net {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIPv6 = 4;

std::string ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

Task<base::Result<void>> ReadExactly(Stream& conn, std::span<char> buf) {
  auto r = co_await ReadFull(conn, buf);
  // The proxy hanging up in the middle of its reply is never a clean end.
  if (!r && r.error().Is(base::kEOF)) co_return base::Fail(base::kUnexpectedEOF);
  co_return r;
}

}  // namespace

Task<base::Result<void>> Socks5Connect(Stream& conn, std::string target) {
  auto hp = base::SplitHostPort(target);
  if (!hp) co_return base::Fail(hp.error());
  auto port = base::Atoi(hp->port);
  if (!port) co_return base::Fail(port.error());
  // The port travels in two bytes, hence the upper limit; 0 is refused as well.
  if (*port < 1 || *port > 0xffff) co_return base::Fail("port number out of range " + hp->port);

  // The braces make a string of three bytes, the last being the reserved zero, where a C string
  // would end at that zero.
  std::string request = {static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  std::array<unsigned char, 16> ip;
  // inet_pton returns 1 only for a valid literal of the family, so whatever fails both attempts is
  // sent as a name. The 16 bytes of ip hold either form.
  if (inet_pton(AF_INET, hp->host.c_str(), ip.data()) == 1) {
    request.push_back(static_cast<char>(kIPv4));
    request.append(reinterpret_cast<const char*>(ip.data()), 4);
  } else if (inet_pton(AF_INET6, hp->host.c_str(), ip.data()) == 1) {
    request.push_back(static_cast<char>(kIPv6));
    request.append(reinterpret_cast<const char*>(ip.data()), 16);
  } else {
    // The length of the name is sent in one byte.
    if (hp->host.size() > 255) co_return base::Fail("FQDN too long");
    request.push_back(static_cast<char>(kDomain));
    request.push_back(static_cast<char>(hp->host.size()));
    request += hp->host;
  }
  // High byte first: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  request.push_back(static_cast<char>(*port >> 8));
  request.push_back(static_cast<char>(*port & 0xff));

  // The version, the number of methods offered and the one method. A char array keeps the final
  // zero byte as data.
  const char greeting[] = {static_cast<char>(kVersion), 1, static_cast<char>(kNoAuth)};
  if (auto w = co_await conn.Write(greeting); !w) co_return w;
  char choice[2];
  if (auto r = co_await ReadExactly(conn, choice); !r) co_return r;
  if (static_cast<std::uint8_t>(choice[0]) != kVersion) {
    co_return base::Fail("unexpected protocol version " +
                         std::to_string(static_cast<std::uint8_t>(choice[0])));
  }
  if (static_cast<std::uint8_t>(choice[1]) == kNoAcceptableMethod) {
    co_return base::Fail("no acceptable authentication methods");
  }
  if (choice[1] != kNoAuth) {
    co_return base::Fail("unsupported authentication method " +
                         std::to_string(static_cast<std::uint8_t>(choice[1])));
  }

  if (auto w = co_await conn.Write(request); !w) co_return w;
  char reply[4];
  if (auto r = co_await ReadExactly(conn, reply); !r) co_return r;
  if (static_cast<std::uint8_t>(reply[0]) != kVersion) {
    co_return base::Fail("unexpected protocol version " +
                         std::to_string(static_cast<std::uint8_t>(reply[0])));
  }
  // A failure code ends the exchange before the address is looked at, so a proxy that refuses need
  // not send one.
  if (reply[1] != 0) co_return base::Fail(ReplyText(static_cast<std::uint8_t>(reply[1])));
  if (reply[2] != 0) co_return base::Fail("non-zero reserved field");
  // The address the proxy bound for us; read and dropped.
  std::size_t bound;
  switch (static_cast<std::uint8_t>(reply[3])) {
    case kIPv4:
      bound = 4;
      break;
    case kIPv6:
      bound = 16;
      break;
    case kDomain: {
      char len;
      if (auto r = co_await ReadExactly(conn, std::span<char>(&len, 1)); !r) co_return r;
      // A plain char may be signed: a length of 200 would read as -56 and widen to a huge size
      // without the cast.
      bound = static_cast<std::uint8_t>(len);
      break;
    }
    default:
      co_return base::Fail("unknown address type " +
                           std::to_string(static_cast<std::uint8_t>(reply[3])));
  }
  // Room for the longest name and the two port bytes. They must all be read, or the leftovers
  // would come out as the first tunnelled bytes.
  std::array<char, 255 + 2> rest;
  co_return co_await ReadExactly(conn, std::span<char>(rest.data(), bound + 2));
}

Task<base::Result<std::unique_ptr<Stream>>> DialSocks5(std::string proxy, std::string target) {
  std::string prefix = "socks connect tcp " + std::string(proxy) + "->" + std::string(target);
  auto conn = co_await DialTCP(proxy);
  if (!conn) co_return base::Fail(base::Error::Prefix(prefix, conn.error()));
  if (auto r = co_await Socks5Connect(**conn, target); !r) {
    (*conn)->Close();
    co_return base::Fail(base::Error::Prefix(prefix, r.error()));
  }
  co_return std::move(*conn);
}

}  // namespace zolmer::net
