/*
 * Parses, classifies, masks and prints IP addresses and prefixes. An address keeps its bytes in
 * network order at the front of a 16-byte array, and its bit length doubles as the family: 0 for
 * invalid, 32 for IPv4, 128 for IPv6. Prefix parsing and masking build on the address functions.
 * An IPv4-mapped IPv6 address counts as IPv6 throughout, until Unmap turns it into plain IPv4.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/quote.h"
#include "base/strconv.h"

namespace zolmer::base {

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  // The error's text is made only for a failure: addresses of every request pass through here.
  const auto fail = [text](std::string_view why) {
    return Fail("ParseAddr(" + Quote(text) + "): " + std::string(why));
  };
  if (text.empty()) return fail("unable to parse IP");
  // The system parser reads a C string: a NUL would end the text early and let what follows it
  // pass unread ("10.0.0.1\0anything").
  if (text.find('\0') != std::string_view::npos) return fail("unable to parse IP");
  // The array starts zeroed and IPv4 fills only its first four bytes. The other twelve must stay
  // zero, because the defaulted equality compares all sixteen.
  IPAddr a;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    // inet_pton accepts exactly four decimal fields; refuse leading zeros, which some readers
    // take as octal.
    std::size_t start = 0;
    // The bound includes s.size() so that a trailing dot yields one last empty field; inet_pton
    // then refuses it. A lone "0" passes, "01" does not.
    while (start <= s.size()) {
      const auto dot = s.find('.', start);
      const std::string_view field(s.data() + start,
                                   (dot == std::string::npos ? s.size() : dot) - start);
      if (field.size() > 1 && field[0] == '0') {
        return fail("IPv4 field has octet with leading zero");
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) {
      return fail("unable to parse IP");
    }
    a.bits_ = 32;
    return a;
  }
  // The zone is cut off first because inet_pton does not accept one; it is stored as written.
  if (const auto pct = s.find('%'); pct != std::string::npos) {
    a.zone_ = s.substr(pct + 1);
    s.resize(pct);
    if (a.zone_.empty()) return fail("zone must be a non-empty string");
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) {
    return fail("unable to parse IP");
  }
  a.bits_ = 128;
  return a;
}

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> b) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr a = *this;
  for (int i = bits; i < bits_; ++i) {
    a.bytes_[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  }
  return a;
}

bool IPAddr::Is4In6() const {
  if (!is6()) return false;
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // V4 builds a fresh address, so a zone on the mapped form is dropped here.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IPAddr::IsLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (!is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::IsPrivate() const {
  if (is4()) {
    // The mask keeps the high half of the second byte, so 172.16 to 172.31 match and 172.32 does
    // not.
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  return is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocal() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsMulticast() const {
  if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsUnspecified() const {
  // Without this check an invalid address, with no bytes to look at, would pass the loop and count
  // as unspecified.
  if (!valid()) return false;
  for (int i = 0; i < bits_ / 8; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IPAddr::String() const {
  if (!valid()) return "invalid IP";
  std::string out;
  if (is4()) {
    // Written by hand: the system's formatter goes through sprintf for each of the four numbers,
    // and every request names its client's address.
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      const unsigned b = bytes_[i];
      if (i > 0) *p++ = '.';
      if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
      // The test is on b, not on the tens digit, so that an inner zero is kept: 105 writes 1, then
      // 10 % 10 = 0, then 5.
      if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
      *p++ = static_cast<char>('0' + b % 10);
    }
    out.assign(buf, p);
  } else {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    out = buf;
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const std::string quoted = "netip.ParsePrefix(" + Quote(text) + ")";
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(quoted + ": no '/'");
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return Fail(quoted + ": " + addr.error().message());
  if (!addr->zone().empty()) return Fail(quoted + ": IPv6 zones cannot be present in a prefix");
  const std::string_view bits_text = text.substr(slash + 1);
  auto bits = Atoi(bits_text);
  // Signs and leading zeros are refused on the text itself, since the number alone no longer shows
  // them: "08" fails here while "0" is a valid length.
  if (bits_text.empty() || !bits || bits_text[0] == '+' || bits_text[0] == '-' ||
      (bits_text.size() > 1 && bits_text[0] == '0')) {
    return Fail(quoted + ": bad bits after slash: " + Quote(bits_text));
  }
  if (*bits < 0 || *bits > addr->bit_len()) return Fail(quoted + ": prefix length out of range");
  IPPrefix p;
  p.addr_ = *addr;
  p.bits_ = static_cast<int>(*bits);
  return p;
}

IPPrefix IPPrefix::Single(const IPAddr& addr) {
  IPPrefix p;
  // Parse refuses zones as well, so a prefix from either function carries none.
  p.addr_ = addr.WithoutZone();
  p.bits_ = addr.bit_len();
  return p;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix p = *this;
  p.addr_ = addr_.Masked(bits_);
  return p;
}

// Compares only the first bits_ bits, so the prefix need not be masked beforehand, and a length of
// 0 accepts every valid zone-free address of the same family. The validity check keeps an invalid
// address from matching a default prefix, whose address also has length 0.
bool IPPrefix::Contains(const IPAddr& addr) const {
  if (!addr.valid() || !addr.zone().empty() || addr.bit_len() != addr_.bit_len()) return false;
  for (int i = 0; i < bits_; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((addr.bytes()[i / 8] & mask) != (addr_.bytes()[i / 8] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const {
  if (bits_ < 0) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace zolmer::base
