/*
 * Checks name normalisation, the base domain policy, the merged protocol list and both extension
 * parsers. Most tests walk a table of inputs, with an empty string or nullopt standing for a
 * refusal. The extension bodies are built byte by byte, so each length prefix can be set to agree
 * or disagree with the bytes after it.
 */
#include "acme/names.h"

#include <gtest/gtest.h>

namespace zolmer::acme {
namespace {

TEST(NamesTest, NormalizeServerName) {
  struct Case {
    std::string in;
    std::string out;  // "" for an error
  };
  // The 63 and 64 character labels sit on both sides of the label limit. The name with a NUL byte
  // is built with an explicit length of 7, since a plain literal would stop at the NUL and test
  // only "a.te".
  const Case cases[] = {
      {"a.example.test", "a.example.test"},
      {"A.Example.TEST.", "a.example.test"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a-b.c1", "a-b.c1"},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
      {std::string(64, 'a') + ".test", ""},
      {"localhost", ""},
      {"", ""},
      {".", ""},
      {"a..b", ""},
      {".a.b", ""},
      {"a.b..", ""},
      {"-a.b", ""},
      {"a-.b", ""},
      {"a_b.test", ""},
      {"a b.test", ""},
      {"a/../../etc.test", ""},
      {"a.test\n", ""},
      {std::string("a.te\0st", 7), ""},
      {"b\xc3\xbc"
       "cher.example",
       ""},
      {"*.example.test", ""},
      {"127.0.0.1", ""},
      {"1.2.3.4.5", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServerName(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.out) << c.in;
    }
  }
  // Each round adds 10 characters, so the loop ends at 250 and "test" makes 254, one over the
  // limit. The labels are only 9 long, so nothing but the total length can cause the refusal.
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  long_name += "test";
  EXPECT_FALSE(NormalizeServerName(long_name).has_value());
  // The message quotes the name as it was passed in, with the inner quote escaped.
  EXPECT_EQ(NormalizeServerName("a.\"x").error().message(), R"(invalid server name "a.\"x")");
}

TEST(NamesTest, BaseDomainPolicy) {
  // The base is given in mixed case to show that both sides are lowered before comparing.
  const HostPolicy policy = AllowBaseDomain("Example.TEST");
  for (const char* ok : {"example.test", "a.example.test", "EXAMPLE.TEST", "x.y.Example.test"}) {
    EXPECT_TRUE(policy(ok).has_value()) << ok;
  }
  for (const char* bad : {"example.testx", "other.test", "aexample.test", "test", "",
                          "xexample.test", "example.test.evil"}) {
    auto r = policy(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "certificate not allowed for \"" + std::string(bad) + "\"");
  }
}

TEST(NamesTest, MergeAlpn) {
  EXPECT_EQ(MergeAlpn({"zolmer-ctl", "wobal-ctl"}),
            (std::vector<std::string>{"zolmer-ctl", "wobal-ctl", "acme-tls/1", "http/1.1"}));
}

// Takes numbers rather than a literal so that zero bytes, common in these length fields, are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(NamesTest, ServerNameExtension) {
  struct Case {
    std::string body;
    std::optional<std::string> host;
  };
  // In the first body the list length 6 covers one type byte, two length bytes and the three of
  // "a.b". The fourth-byte type 7 entries take 1 + 2 + 1 = 4 bytes, giving 10 together with a host
  // entry.
  const Case cases[] = {
      {Bytes({0, 6, 0, 0, 3}) + "a.b", "a.b"},
      // An unknown name type is skipped.
      {Bytes({0, 10, 7, 0, 1}) + "x" + Bytes({0, 0, 3}) + "a.b", "a.b"},
      {Bytes({0, 4, 7, 0, 1}) + "x", std::nullopt},
      // Two host names, an empty one, lengths past the end, bytes after the list, nothing.
      {Bytes({0, 12, 0, 0, 3}) + "a.b" + Bytes({0, 0, 3}) + "c.d", std::nullopt},
      {Bytes({0, 3, 0, 0, 0}), std::nullopt},
      {Bytes({0, 6, 0, 0, 4}) + "a.b", std::nullopt},
      {Bytes({0, 7, 0, 0, 3}) + "a.b", std::nullopt},
      {Bytes({0, 6, 0, 0, 3}) + "a.bX", std::nullopt},
      {Bytes({0, 2, 0, 0}), std::nullopt},
      {Bytes({0}), std::nullopt},
      {"", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ParseServerNameExtension(cases[i].body), cases[i].host) << i;
  }
}

TEST(NamesTest, AlpnExtension) {
  using List = std::vector<std::string>;
  struct Case {
    std::string body;
    std::optional<List> protocols;
  };
  // Here each name has a one-byte length, so "acme-tls/1" makes a list of 1 + 10 = 11 and the pair
  // makes 3 + 9 = 12.
  const Case cases[] = {
      {Bytes({0, 11, 10}) + "acme-tls/1", List{"acme-tls/1"}},
      {Bytes({0, 12, 2}) + "h2" + Bytes({8}) + "http/1.1", List{"h2", "http/1.1"}},
      {Bytes({0, 0}), std::nullopt},
      {Bytes({0, 1, 0}), std::nullopt},
      {Bytes({0, 3, 5}) + "ab", std::nullopt},
      {Bytes({0, 4, 2}) + "h2", std::nullopt},
      {Bytes({0, 3, 2}) + "h2X", std::nullopt},
      {Bytes({0}), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ParseAlpnExtension(cases[i].body), cases[i].protocols) << i;
  }
}

}  // namespace
}  // namespace zolmer::acme
