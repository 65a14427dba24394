#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// An IP address: IPv4 or IPv6, the latter possibly with a zone ("fe80::1%eth0").
class IPAddr {
 public:
  IPAddr() = default;  // the invalid zero address

  // Parses dotted-quad IPv4 or IPv6 text (with an optional zone). No brackets, no port.
  static Result<IPAddr> Parse(std::string_view text);
  static IPAddr V4(std::array<std::uint8_t, 4> b);

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The plain IPv4 address of an IPv4-mapped IPv6 address; otherwise the address itself.
  IPAddr Unmap() const;
  const std::string& zone() const { return zone_; }
  IPAddr WithoutZone() const {
    IPAddr a = *this;
    a.zone_.clear();
    return a;
  }
  // The address with every bit after the first `bits` cleared.
  IPAddr Masked(int bits) const;
  // 4 or 16 bytes.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  int bit_len() const { return bits_; }

  bool IsLoopback() const;
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocal() const;    // 169.254/16, fe80::/10 (unicast)
  bool IsMulticast() const;    // 224/4, ff00::/8
  bool IsUnspecified() const;  // 0.0.0.0, ::

  // Dotted quad for IPv4; RFC 5952 text for IPv6 (with "%zone"); "invalid IP" for the zero value.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  int bits_ = 0;
  std::string zone_;
};

// An IP network prefix such as 10.0.0.0/8.
class IPPrefix {
 public:
  IPPrefix() = default;
  // Parses "addr/bits"; the address may not carry a zone.
  static Result<IPPrefix> Parse(std::string_view text);
  // A prefix of the address's full length.
  static IPPrefix Single(const IPAddr& addr);

  // The same prefix with the host bits cleared (10.1.2.3/8 -> 10.0.0.0/8).
  IPPrefix Masked() const;
  // Whether addr lies inside: same family, no zone, leading bits equal.
  bool Contains(const IPAddr& addr) const;
  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace zolmer::base
