#include "http/header.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "http/field_name.h"
#include "http/wire.h"

namespace zolmer::http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"x-forwarded-for", "X-Forwarded-For"},
                        {"CONTENT-TYPE", "Content-Type"},
                        {"www-authenticate", "Www-Authenticate"},
                        {"etag", "Etag"},
                        {"bad key", "bad key"},
                        {"x--y", "X--Y"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
}

// The rule written plainly: unchanged when a byte is not a token character, else upper case at
// the start and after each hyphen, lower case elsewhere.
std::string ReferenceCanonicalKey(std::string_view name) {
  const std::string_view specials = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (!std::isalnum(c) && specials.find(static_cast<char>(c)) == std::string_view::npos) {
      return std::string(name);
    }
  }
  std::string out;
  bool start = true;
  for (unsigned char c : name) {
    out.push_back(static_cast<char>(start ? std::toupper(c) : std::tolower(c)));
    start = c == '-';
  }
  return out;
}

TEST(HeaderTest, CanonicalKeysFollowThePlainRule) {
  const std::string names[] = {
      // already canonical, also in the common forms that arrive on every request
      "Host", "Content-Type", "X-Forwarded-For", "Accept-Encoding", "User-Agent", "A", "X-1-2",
      // lower, upper, mixed
      "host", "content-length", "ACCEPT", "cOnTeNt-TyPe", "X-forwarded-FOR", "Www-AUTHENTICATE",
      "accept-Encoding", "Content-type",
      // digits, hyphens, other token characters
      "x-3d-frame", "1x", "-a", "a-", "--", "a--b", "x_y-z", "x.y-z", "~a-b", "content-md5",
      "Sec-Websocket-Key", "sec-websocket-key", "Sec-WebSocket-Key",
      // a non-token byte anywhere leaves the name as it is
      "bad key", "x-forwarded-for ", "content:type", "Ho\x01st", std::string("ho\0st", 5),
      "x-\xc3\xa9t\xc3\xa9", "x-y\r\n", "\x7f-a", "a\tb",
      // one character, and none
      "a", "-", "", std::string(100, 'a') + "-" + std::string(100, 'B')};
  for (const auto& n : names) EXPECT_EQ(CanonicalHeaderKey(n), ReferenceCanonicalKey(n)) << n;

  // Every field name a header adds is stored the same way.
  Header h;
  for (const auto& n : names) h.Add(n, "v");
  ASSERT_EQ(h.fields().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(h.fields()[i].name, ReferenceCanonicalKey(names[i])) << names[i];
  }
}

TEST(HeaderTest, AddTakesAValueOfItsOwnFields) {
  // The value may be a view into a field the list moves when it grows.
  Header h;
  h.Add("x-long-name-that-is-not-short", "a value long enough to live on the heap");
  for (int i = 0; i < 20; ++i) h.Add(h.fields().back().name, h.fields().back().value);
  ASSERT_EQ(h.fields().size(), 21u);
  for (const auto& f : h.fields()) {
    EXPECT_EQ(f.name, "X-Long-Name-That-Is-Not-Short");
    EXPECT_EQ(f.value, "a value long enough to live on the heap");
  }
}

// The wire form of a header, as the server writes it.
std::string Wire(const Header& h) {
  std::string out;
  AppendHeader(out, h);
  return out;
}

TEST(HeaderTest, SetAddDelAndTokens) {
  Header h;
  h.Add("accept", "text/html");
  h.Add("Accept", "*/*");
  h.Set("connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.Get("ACCEPT"), "text/html");
  EXPECT_EQ(h.Values("accept").size(), 2u);
  EXPECT_TRUE(h.HasToken("Connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("Connection", "close"));
  // Tokens are whole list items, trimmed, in any of the name's values.
  struct {
    std::vector<std::string> values;
    bool has_close;
  } cases[] = {
      {{"close"}, true},    {{" Close "}, true},
      {{"a,,close"}, true}, {{"keep-alive", "close"}, true},
      {{"closed"}, false},  {{"x close"}, false},
      {{""}, false},        {{","}, false},
  };
  for (const auto& c : cases) {
    Header t;
    for (const auto& v : c.values) t.Add("Connection", v);
    EXPECT_EQ(t.HasToken("connection", "close"), c.has_close) << c.values.back();
  }
  h.Set("Accept", "x");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string_view>{"x"});
  // One field of the name keeps its place; several become one after the others.
  Header order;
  for (const char* n : {"A", "B", "C", "B"}) order.Add(n, "1");
  order.Set("a", "2");
  order.Set("b", "3");
  EXPECT_EQ(Wire(order), "A: 2\r\nC: 1\r\nB: 3\r\n");
  order.Set("C", std::string(order.Get("C")) + "0");
  order.Set("C", order.Get("C"));  // a value read from the field itself
  EXPECT_EQ(Wire(order), "A: 2\r\nC: 10\r\nB: 3\r\n");
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.fields().front().name, "Connection");
  h.Add("X-Forwarded-Host", "a");
  h.Add("x-forwarded-proto", "b");
  h.DelIf([](const std::string& n) { return n.starts_with("X-Forwarded-"); });
  EXPECT_EQ(h.fields().size(), 1u);
}

TEST(HeaderBlockTest, WritesExactlyWhatTheFieldsWould) {
  const HeaderBlock block({{"x-frame-options", "DENY"},
                           {"Content-Security-Policy", "default-src 'self'"},
                           {"X-Bad", "a\r\nInjected: yes"},
                           {"bad name", "x"},
                           {"Cache-Control", "no-store"}});
  Header blocked;
  blocked.UseBlock(block);
  blocked.Add("content-type", "text/html");
  Header plain;
  plain.Set("X-Frame-Options", "DENY");
  plain.Set("Content-Security-Policy", "default-src 'self'");
  plain.Set("Cache-Control", "no-store");
  plain.Add("Content-Type", "text/html");
  EXPECT_EQ(Wire(blocked), Wire(plain));
  EXPECT_EQ(Wire(blocked),
            "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'self'\r\n"
            "Cache-Control: no-store\r\nContent-Type: text/html\r\n");
  EXPECT_EQ(block.fields().size(), 3u);

  // Lookups see the block's fields before the header's own.
  EXPECT_EQ(blocked.Get("x-frame-options"), "DENY");
  EXPECT_TRUE(blocked.Has("cache-control"));
  EXPECT_TRUE(blocked.HasToken("Cache-Control", "NO-STORE"));
  EXPECT_FALSE(blocked.Has("X-Bad"));
  blocked.Add("Cache-Control", "private");
  EXPECT_EQ(blocked.Values("cache-control"),
            (std::vector<std::string_view>{"no-store", "private"}));
  EXPECT_FALSE(blocked.empty());
  Header none;
  none.UseBlock(block);
  EXPECT_FALSE(none.empty());
}

TEST(HeaderBlockTest, ChangingABlockNameTurnsItIntoFields) {
  const HeaderBlock block({{"A-One", "1"}, {"B-Two", "2"}, {"C-Three", "3"}});
  Header h;
  h.UseBlock(block);
  h.Add("D-Four", "4");
  Header copy = h;  // copies share the block, never its changes

  h.Set("b-two", "two");
  EXPECT_EQ(h.block(), nullptr);
  EXPECT_EQ(Wire(h), "A-One: 1\r\nB-Two: two\r\nC-Three: 3\r\nD-Four: 4\r\n");
  h.Del("A-One");
  EXPECT_EQ(Wire(h), "B-Two: two\r\nC-Three: 3\r\nD-Four: 4\r\n");

  // A name the block lacks leaves it whole.
  copy.Set("D-Four", "four");
  copy.Del("E-Five");
  EXPECT_EQ(copy.block(), &block);
  EXPECT_EQ(Wire(copy), "A-One: 1\r\nB-Two: 2\r\nC-Three: 3\r\nD-Four: four\r\n");

  // Reading every field, or deleting by a predicate, sees the block's fields too.
  Header all = copy;
  ASSERT_EQ(all.fields().size(), 4u);
  EXPECT_EQ(all.fields().front().name, "A-One");
  EXPECT_EQ(Wire(all), Wire(copy));
  copy.DelIf([](const std::string& n) { return n.starts_with("C-") || n.starts_with("D-"); });
  EXPECT_EQ(Wire(copy), "A-One: 1\r\nB-Two: 2\r\n");
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(Wire(copy), "");
  // The block itself never changes.
  EXPECT_EQ(block.wire(), "A-One: 1\r\nB-Two: 2\r\nC-Three: 3\r\n");
}

// A field the parser recognised is kept under the same name Add gives it, whatever the case it
// came in: every name the parser knows, in lower, upper and alternating case.
TEST(HeaderTest, RecognisedFieldsGetTheNamesAddGives) {
  namespace bhttp = boost::beast::http;
  for (unsigned i = 1; i <= static_cast<unsigned>(bhttp::field::xref); ++i) {
    const auto f = static_cast<bhttp::field>(i);
    const auto known = bhttp::to_string(f);
    std::string lower(known.data(), known.size()), upper = lower, mixed = lower;
    for (std::size_t j = 0; j < lower.size(); ++j) {
      lower[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[j])));
      upper[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[j])));
      mixed[j] = j % 2 ? lower[j] : upper[j];
    }
    for (const std::string& name : {lower, upper, mixed}) {
      Header added, parsed;
      added.Add(name, "v");
      AddField(parsed, f, name, "v");
      ASSERT_EQ(parsed.fields().at(0).name, added.fields().at(0).name) << name;
    }
  }
  Header unknown;
  AddField(unknown, bhttp::field::unknown, "x-my-field", "v");
  EXPECT_EQ(unknown.fields().at(0).name, "X-My-Field");
}

}  // namespace
}  // namespace zolmer::http
