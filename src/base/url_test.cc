/*
 * Runs ParseURL and the escape functions over tables of inputs and compares struct fields, derived
 * values and exact error texts. The parsing tests cover ordinary splits, then userinfo, fragments
 * and opaque forms, then refusals and scoped IPv6 hosts. The escaping tests check both directions,
 * so a change to the byte set of one URL part tends to show up in a table row here.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

TEST(ParseURLTest, SplitsTheParts) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, query, request_uri;
  };
  // The rows show what is normalised and what is kept. The scheme is lowered but the host keeps
  // its case, "h:" stays as the host although Port() is empty, and a trailing '?' survives into
  // the request URI while raw_query is empty. An empty path is requested as "/", and a raw blank
  // is written back as %20.
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1:1080", "127.0.0.1", "1080", "", "", "/"},
      {"SOCKS5://Proxy.example:1080", "socks5", "Proxy.example:1080", "Proxy.example", "1080", "",
       "", "/"},
      {"wss://[::1]:8443/a/b?x=1&y", "wss", "[::1]:8443", "::1", "8443", "/a/b", "x=1&y",
       "/a/b?x=1&y"},
      {"ws://host/a%20b/%2F", "ws", "host", "host", "", "/a b//", "", "/a%20b/%2F"},
      {"wss://host/with space", "wss", "host", "host", "", "/with space", "", "/with%20space"},
      {"http://user:pa%40ss@h:80/p#frag", "http", "h:80", "h", "80", "/p", "", "/p"},
      {"http://h:/p?", "http", "h:", "h", "", "/p", "", "/p?"},
      {"//h/p", "", "h", "h", "", "/p", "", "/p"},
      {"/only/path", "", "", "", "", "/only/path", "", "/only/path"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    // Must stop the test on failure, because the lines below read through u.
    ASSERT_TRUE(u.has_value()) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_query, c.query) << c.raw;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.raw;
  }
}

TEST(ParseURLTest, UserinfoFragmentAndOpaque) {
  auto u = ParseURL("http://user:pa%40ss@h/p#a%20b");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "user");
  EXPECT_TRUE(u->password_set);
  // %40 is decoded only after the authority was split at '@', so it cannot be taken for the
  // delimiter.
  EXPECT_EQ(u->password, "pa@ss");
  EXPECT_EQ(u->fragment, "a b");

  auto m = ParseURL("mailto:someone@example.com?subject=x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opaque, "someone@example.com");
  // An opaque URL gets no leading slash in its request URI.
  EXPECT_EQ(m->RequestURI(), "someone@example.com?subject=x");

  // Without "//" a host:port is read as scheme and opaque, as Go does.
  auto hp = ParseURL("localhost:1080");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->scheme, "localhost");
  EXPECT_EQ(hp->opaque, "1080");
  EXPECT_EQ(hp->host, "");
}

TEST(ParseURLTest, ErrorsReadAsGoWritesThem) {
  // The whole message is compared, including the quoting of the input. "h%41" is refused although
  // %41 is a plain 'A', because a host may escape only non-ASCII bytes and "%25". The row with a
  // newline shows that control bytes appear escaped in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://[::1", R"(parse "socks5://[::1": missing ']' in host)"},
      {"socks5://h:port", R"(parse "socks5://h:port": invalid port ":port" after host)"},
      {"socks5://[::1]x", R"(parse "socks5://[::1]x": invalid port "x" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://u{@h/", R"(parse "http://u{@h/": net/url: invalid userinfo)"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h/#%x", R"(parse "http://h/#%x": invalid URL escape "%x")"},
  };
  for (const auto& [raw, want] : cases) {
    auto u = ParseURL(raw);
    // error() is read next, so an unexpected success has to end the test here.
    ASSERT_FALSE(u.has_value()) << raw;
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(ParseURLTest, ScopedIPv6Literal) {
  auto u = ParseURL("http://[fe80::1%25eth0]:8080/");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->host, "[fe80::1%eth0]:8080");
  EXPECT_EQ(u->Hostname(), "fe80::1%eth0");
  // The zone rules are looser than those of the host but still refuse an escaped newline.
  EXPECT_FALSE(ParseURL("http://[fe80::1%25%0A]/").has_value());
}

TEST(EscapeTest, PathAndQuery) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // Where the columns differ, the byte is legal in a path segment but has a meaning in a query, or
  // is a blank. Non-ASCII text is escaped byte by byte, so the two bytes of U+00E9 give two
  // escapes.
  const Case cases[] = {
      {"Zolmer:a@b.c", "Zolmer:a@b.c", "Zolmer%3Aa%40b.c"},
      {"a b", "a%20b", "a+b"},
      {"-_.~", "-_.~", "-_.~"},
      {"$&+=", "$&+=", "%24%26%2B%3D"},
      {"/?#%,;", "%2F%3F%23%25%2C%3B", "%2F%3F%23%25%2C%3B"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
}

TEST(EscapeTest, UnescapeReadsPlusOnlyInQueriesAndRefusesBrokenEscapes) {
  // The decoded %2B is not read again as a blank, since the output is never rescanned.
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");
  EXPECT_EQ(PathUnescape("a+b%2B").value(), "a+b+");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
  // The message holds just the broken escape, not the text before it.
  EXPECT_EQ(QueryUnescape("x%zz").error().message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace zolmer::base
