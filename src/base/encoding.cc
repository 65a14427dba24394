/*
 * Converts byte strings to and from hex, base32 and base64 text, and compares byte strings without
 * revealing where they differ. Base32 and base64 share one encoder and one decoder, which move
 * bits through a small accumulator and are told the symbol width, the group size and whether
 * padding is used. The public functions choose the alphabet and those numbers. Decoding is strict:
 * text that the encoder would not produce for the same settings is refused, usually with the
 * offset of the offending byte. Hex has its own pair of loops and accepts either letter case.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>

#include <array>

namespace zolmer::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which HexDecode tests as
// a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds a table from byte value to symbol number, with -1 for bytes outside the alphabet. The
// unsigned cast keeps an index from going negative where char is signed.
std::array<int, 256> Reverse(const char* alphabet, int n) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < n; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
  return rev;
}

// Generic decoder for base32 (5 bits a symbol) and base64 (6 bits a symbol).
Result<std::string> DecodeBits(std::string_view text, const std::array<int, 256>& rev, int bits,
                               int group, bool pad, const char* what) {
  std::string out;
  out.reserve(text.size() * bits / 8);
  // Only the low nbits bits of acc are still pending. Older bits shift out at the top without
  // harm, since at most 7 + 6 = 13 bits are needed at a time.
  std::uint32_t acc = 0;
  int nbits = 0;
  std::size_t symbols = 0;
  std::size_t i = 0;
  auto illegal = [&](std::size_t at) {
    return Fail(
        Error::New(std::string("illegal ") + what + " data at input byte " + std::to_string(at)));
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // The first "=" ends the data; from there on the next loop accepts nothing but more "=".
    if (c == '=') break;
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    nbits += bits;
    ++symbols;
    // One symbol is shorter than a byte, so at most one byte is ready here. For "Zg" the values 25
    // and 32 make 12 bits, 1632; shifting right by 4 gives 102, "f", and leaves four zero bits.
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((acc >> nbits) & 0xFF));
    }
  }
  // Padding: required to complete the last group when pad is set, forbidden otherwise.
  std::size_t pads = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] != '=') return illegal(j);
    ++pads;
  }
  if (!pad && pads > 0) return illegal(i);
  if (pad && (symbols + pads) % static_cast<std::size_t>(group) != 0) return illegal(text.size());
  // Leftover bits must be zero padding of less than one byte, and the number of symbols in the
  // last group must be one that an encoder produces.
  const std::size_t rem = symbols % static_cast<std::size_t>(group);
  // A lone base64 symbol has 6 bits, too few for a byte. In base32, 1, 3 or 6 symbols carry 5, 15
  // or 30 bits, where the last symbol completes no further byte.
  const bool valid_rem = bits == 6 ? rem != 1 : (rem != 1 && rem != 3 && rem != 6);
  if (!valid_rem) return illegal(i);
  if (pad && pads > 0 && rem == 0) return illegal(i);
  // Padding completes the last group and no more: "QQ======" is not "QQ==".
  if (pads >= static_cast<std::size_t>(group)) {
    // Points at the first surplus "=": for "Zm9vYg======", i is 6 and rem is 2, so the offset is 6
    // + 4 - 2 = 8.
    return illegal(i + static_cast<std::size_t>(group) - rem);
  }
  // Without this check several texts would decode to the same bytes: "Zm9vYh==" differs from
  // "Zm9vYg==" only in bits that are dropped. The offset is that of the last symbol.
  if ((acc & ((1u << nbits) - 1)) != 0) return illegal(i == 0 ? 0 : i - 1);
  return out;
}

// Writes the encoding of bytes into out, replacing what it held (its room is kept).
void EncodeBitsTo(std::string_view bytes, const char* alphabet, int bits, int group, bool pad,
                  std::string& out) {
  out.clear();
  out.reserve((bytes.size() * 8 + bits - 1) / bits + group);
  std::uint32_t acc = 0;
  int nbits = 0;
  // Reading each byte as unsigned keeps values from 0x80 up from spreading sign bits into acc.
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    nbits += 8;
    // One byte can complete two symbols: with 4 bits pending in base64, 8 more make 12.
    while (nbits >= bits) {
      nbits -= bits;
      out.push_back(alphabet[(acc >> nbits) & ((1u << bits) - 1)]);
    }
  }
  // The remaining bits are moved to the top of a last symbol and filled with zeros, the zeros
  // DecodeBits insists on. For "f" the final two bits 10 become 100000, which is 32, "g".
  if (nbits > 0) out.push_back(alphabet[(acc << (bits - nbits)) & ((1u << bits) - 1)]);
  if (pad) {
    while (out.size() % static_cast<std::size_t>(group) != 0) out.push_back('=');
  }
}

std::string EncodeBits(std::string_view bytes, const char* alphabet, int bits, int group,
                       bool pad) {
  std::string out;
  EncodeBitsTo(bytes, alphabet, bits, group, pad, out);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  // Sized once and written by index: a push_back per digit checks the capacity every time.
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Takes whole pairs only; an odd last character is left for the check after the loop.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(
          Error::New("encoding/hex: invalid byte: U+00" + HexEncode(std::string_view(&bad, 1))));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // A bad last character is reported as such before the length is blamed: "abz" gives an invalid
  // byte, "abc" an odd length.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) {
      const char bad = text.back();
      return Fail(
          Error::New("encoding/hex: invalid byte: U+00" + HexEncode(std::string_view(&bad, 1))));
    }
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base32Encode(std::string_view bytes, bool pad) {
  return EncodeBits(bytes, kBase32, 5, 8, pad);
}

Result<std::string> Base32Decode(std::string_view text, bool pad) {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const auto rev = Reverse(kBase32, 32);
  return DecodeBits(text, rev, 5, 8, pad, "base32");
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  return EncodeBits(bytes, alphabet == Base64Alphabet::kStd ? kBase64Std : kBase64URL, 6, 4, pad);
}

void Base64URLRawTo(std::string_view bytes, std::string& out) {
  EncodeBitsTo(bytes, kBase64URL, 6, 4, false, out);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  static const auto rev_std = Reverse(kBase64Std, 64);
  static const auto rev_url = Reverse(kBase64URL, 64);
  return DecodeBits(text, alphabet == Base64Alphabet::kStd ? rev_std : rev_url, 6, 4, pad,
                    "base64");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Differing lengths return at once, so the length is not hidden, only the position of a
  // difference.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zolmer::base
