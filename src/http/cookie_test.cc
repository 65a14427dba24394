/*
 * Pins down what the cookie, date and form functions accept and write, mostly by comparing whole
 * strings and lists. Cookie headers are built with Header::Add and read back through ReadCookies
 * and FirstCookie, while SetCookieValue is checked alone and then through SetCookie. Dates run
 * both ways against the same Unix seconds, and form text is tried up to and past its field limit.
 * Each test builds its own input, so the tests share no state and need no order.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/form.h"

namespace zolmer::http {
namespace {

TEST(CookieTest, ReadSkipsMalformedPairsAndKeepsOrder) {
  Header h;
  h.Add("Cookie", "a=1; zolmer_sso=\"bad\\value\"; other=2;; noequals; b@d=3; e=");
  h.Add("Cookie", " zolmer_sso=\"tok.en\" ; zolmer_sso=second");
  const auto all = ReadCookies(h);
  std::vector<std::string> seen;
  for (const auto& c : all) seen.push_back(c.name + "=" + c.value);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "other=2", "e=", "zolmer_sso=tok.en",
                                            "zolmer_sso=second"}));
  // The first pair of this name holds a backslash and is skipped, so the lookup goes on into the
  // second header and stops there, before "second".
  EXPECT_EQ(FirstCookie(h, "zolmer_sso"), std::optional<std::string>("tok.en"));
  EXPECT_EQ(FirstCookie(h, "other"), std::optional<std::string>("2"));
  // Names are compared whole: a mere prefix of "zolmer_sso" finds nothing.
  EXPECT_FALSE(FirstCookie(h, "zolmer"));
  // A pair whose name is not a token is malformed even when it is the name asked for.
  EXPECT_FALSE(FirstCookie(h, "b@d"));
  EXPECT_FALSE(FirstCookie(Header{}, "zolmer_sso"));
}

TEST(CookieTest, SetCookieAttributesAndSanitising) {
  struct Case {
    Cookie c;
    const char* want;
  };
  // Fields a row leaves out keep their defaults, so the exact match also proves that nothing is
  // written for them. The last row lies one second before the earliest date accepted,
  // -11644473600: it loses Expires, but the cookie is still set.
  const Case cases[] = {
      {{.name = "__Host-zolmer_csrf",
        .value = "abc",
        .path = "/",
        .secure = true,
        .http_only = true,
        .same_site = SameSite::kStrict},
       "__Host-zolmer_csrf=abc; Path=/; HttpOnly; Secure; SameSite=Strict"},
      {{.name = "s",
        .value = "v",
        .expires = 1136214245,
        .max_age = 3600,
        .same_site = SameSite::kLax},
       "s=v; Expires=Mon, 02 Jan 2006 15:04:05 GMT; Max-Age=3600; SameSite=Lax"},
      {{.name = "gone", .max_age = -1, .same_site = SameSite::kNone},
       "gone=; Max-Age=0; SameSite=None"},
      // Bytes a value cannot carry are dropped; a blank or comma makes it quoted.
      {{.name = "q", .value = "a b,\"c\";\\d\x01"}, "q=\"a b,cd\""},
      {{.name = "p", .value = "1", .path = "/a;b\r\n"}, "p=1; Path=/ab"},
      {{.name = "d", .value = "1", .domain = ".Example.com"}, "d=1; Domain=Example.com"},
      {{.name = "d", .value = "1", .domain = "bad domain"}, "d=1"},
      {{.name = "d", .value = "1", .domain = "-x.com"}, "d=1"},
      {{.name = "d", .value = "1", .domain = "127.0.0.1"}, "d=1; Domain=127.0.0.1"},
      {{.name = "old", .value = "1", .expires = -11644473601}, "old=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(SetCookieValue(c.c), c.want);

  // A name that is not a token sets nothing, since the header would be read differently.
  for (const char* bad : {"", "a b", "a;b", "a=b", "a\r\nX-Injected: 1"}) {
    EXPECT_EQ(SetCookieValue({.name = bad, .value = "v"}), "") << bad;
    Header h;
    SetCookie(h, {.name = bad, .value = "v"});
    EXPECT_FALSE(h.Has("Set-Cookie"));
  }
  Header h;
  SetCookie(h, {.name = "a", .value = "1"});
  SetCookie(h, {.name = "b", .value = "2"});
  // The second cookie must not replace the first, as each needs a Set-Cookie header of its own.
  EXPECT_EQ(h.Values("Set-Cookie").size(), 2u);
}

TEST(DateTest, FormatAndParseTheThreeForms) {
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times before 1970 must round down to the day before, not towards zero.
  EXPECT_EQ(HTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");

  // One instant in three forms: the two-digit year 06 means 2006, and the last form pads its day
  // with a blank and names no zone.
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  for (const char* bad : {"", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 2 Jan 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 24:00:00 GMT", "Mon, 29 Feb 2001 00:00:00 GMT",
                          "Mon, 32 Jan 2006 00:00:00 GMT", "Mon, 02 Foo 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 15:04:05 GMT trailing", "1136214245"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

TEST(FormTest, QueryPairsSkipBadOnesAndReportTheFirstError) {
  // An escaped plus stays a plus while a bare one becomes a blank, so the two must not be decoded
  // one after the other with the escapes first.
  EXPECT_EQ(FirstQueryValue("a=1&state=x%2By+z&state=second", "state"), "x+y z");
  // An empty first value still wins over a later one; only a malformed pair gives way to the next.
  EXPECT_EQ(FirstQueryValue("code=&code=later", "code"), "");
  EXPECT_EQ(FirstQueryValue("c%6Fde=v", "code"), "v");
  EXPECT_EQ(FirstQueryValue("code=%zz&code=ok", "code"), "ok");
  EXPECT_EQ(FirstQueryValue("code=a;b&code=ok", "code"), "ok");
  EXPECT_EQ(FirstQueryValue("code=%4", "code"), "");
  EXPECT_EQ(FirstQueryValue("code", "code"), "");
  EXPECT_EQ(FirstQueryValue("", "code"), "");

  auto p = ParseQuery("a=1&&b&c=%zz&d=x;y&a=2&e=%26%3D");
  ASSERT_TRUE(p.error.has_value());
  // Both c and d are malformed; the error kept is that of c, which comes first.
  EXPECT_EQ(p.error->message(), "invalid URL escape \"%zz\"");
  // Encoding keeps the order of the pairs, writes a bare "b" as "b=" and escapes "&" and "="
  // again.
  EXPECT_EQ(p.values.Encode(), "a=1&b=&a=2&e=%26%3D");
  EXPECT_EQ(p.values.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(p.values.Has("b"));
  EXPECT_FALSE(p.values.Has("c"));

  EXPECT_TRUE(ParseQuery("x;y=1").error->Is(kSemicolonSeparator));
}

TEST(FormTest, BodyBeforeQueryAndOnlyForFormPosts) {
  auto f = ParseForm("POST", "application/x-www-form-urlencoded; charset=UTF-8",
                     "csrf_token=body&email=a%40b.c", "csrf_token=query&json=1");
  ASSERT_TRUE(f.has_value());
  // The token is in both places, and the body's value comes first.
  EXPECT_EQ(f->Value("csrf_token"), "body");
  EXPECT_EQ(f->Value("email"), "a@b.c");
  EXPECT_EQ(f->Value("json"), "1");
  EXPECT_EQ(f->Value("missing"), "");

  // Other media types and methods leave the body alone.
  for (auto [method, type] :
       {std::pair{"POST", "application/json"}, std::pair{"POST", "multipart/form-data; boundary=x"},
        std::pair{"POST", ""}, std::pair{"GET", "application/x-www-form-urlencoded"}}) {
    auto g = ParseForm(method, type, "csrf_token=body", "");
    // A body that is not read as a form is no error: the form just lacks its fields.
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Value("csrf_token"), "") << method << " " << type;
  }
  EXPECT_EQ(ParseForm("PUT", "Application/X-WWW-Form-Urlencoded", "a=1", "")->Value("a"), "1");
}

TEST(FormTest, AtMostAThousandFields) {
  auto fields = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "f" + std::to_string(i) + "=v&";
    return s;
  };
  // Empty pairs ("&&") do not count.
  EXPECT_EQ(ParseQuery(fields(1000) + "&&&").values.size(), 1000u);
  EXPECT_FALSE(ParseQuery(fields(1000)).error.has_value());
  auto over = ParseQuery(fields(1001));
  // One field too many empties the result instead of keeping the first 1000.
  EXPECT_TRUE(over.error->Is(kTooManyFields));
  EXPECT_EQ(over.values.size(), 0u);

  auto body = ParseForm("POST", "application/x-www-form-urlencoded", fields(1001), "");
  EXPECT_TRUE(body.error().Is(kTooManyFields));
  auto query = ParseForm("GET", "", "", fields(1001));
  EXPECT_TRUE(query.error().Is(kTooManyFields));
}

}  // namespace
}  // namespace zolmer::http
