/*
 * Checks which argument forms the flag parser accepts, where it stops, and the exact text of its
 * errors and listing. Most tests build a Fixture, whose flags write into its own members and whose
 * output is collected in a string, then parse arguments and compare both. Since bound values and
 * captured text build up over a parse, table-driven tests make a new Fixture for each case. The
 * secret-flag test builds its own set, as the Fixture has no such flag.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zolmer::base {
namespace {

// A flag set of every kind, with its output captured.
struct Fixture {
  // With kExit a failed parse would end the test process before anything could be checked.
  FlagSet fs{"up", FlagSet::OnError::kReturn};
  std::string out;
  std::string relay;
  std::string token;
  bool dev = false;
  bool v = false;
  std::int64_t port = 0;
  Duration every{};
  std::vector<std::string> routes;

  // The flags and callbacks keep pointers into this object, so a Fixture must stay where it was
  // built: a copied or moved one would still write to the old members.
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out.append(s); });
    // The word in back quotes replaces "string" as the type in the listing, and the quotes
    // themselves are dropped.
    fs.StringVar(&relay, "relay", "wss://relay.example.com", "relay `URL` to dial");
    fs.StringVar(&token, "token", "", "shared token");
    fs.BoolVar(&dev, "dev", false, "development-server mode");
    fs.BoolVar(&v, "v", false, "verbose");
    fs.IntVar(&port, "port", 8080, "port to listen on");
    // The line break makes the listing indent a second usage line.
    fs.DurationVar(&every, "every", 5s, "heartbeat interval\nsecond line");
    fs.Func("route", "route as name=port (repeatable)", [this](std::string_view s) -> Result<void> {
      // This text ends up after "invalid value ... for flag -route: " in the reported error.
      if (s.find('=') == std::string_view::npos) return Fail("route must be name=port");
      routes.emplace_back(s);
      return {};
    });
  }
};

TEST(FlagsTest, ParsesEveryForm) {
  Fixture f;
  // Only the first "=" splits name from value, so "--token=t=1" gives "t=1". The port's 0x10 is
  // read as hexadecimal 16. "rest" is no flag and ends parsing, so the undefined "-x" behind it is
  // an argument and not an error.
  ASSERT_TRUE(f.fs.Parse({"-relay", "wss://a", "--token=t=1", "-dev", "--v=false", "-port=0x10",
                          "--every", "1m30s", "-route", "a=1", "--route=b=2", "rest", "-x"})
                  .has_value())
      << f.out;
  EXPECT_EQ(f.relay, "wss://a");
  EXPECT_EQ(f.token, "t=1");
  EXPECT_TRUE(f.dev);
  EXPECT_FALSE(f.v);
  EXPECT_EQ(f.port, 16);
  EXPECT_EQ(f.every, 90s);
  EXPECT_EQ(f.routes, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(f.fs.IsSet("dev"));
  EXPECT_FALSE(f.fs.IsSet("token") && f.fs.IsSet("nothing"));
  EXPECT_EQ(f.out, "");
}

TEST(FlagsTest, StopsAtTerminatorAndLoneDash) {
  Fixture f;
  // "--" ends the flags and is itself dropped, while a lone "-" counts as the first plain argument
  // and is kept.
  ASSERT_TRUE(f.fs.Parse({"-dev", "--", "-v"}).has_value());
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"-v"}));
  Fixture g;
  ASSERT_TRUE(g.fs.Parse({"-", "-v"}).has_value());
  EXPECT_EQ(g.fs.Args(), (std::vector<std::string>{"-", "-v"}));
  EXPECT_FALSE(g.v);
}

TEST(FlagsTest, ErrorsPrintTheMessageThenTheListing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "-token" fails because nothing follows it, and "5" because a duration needs a unit. The
  // 20-digit port is made of valid digits but exceeds the 64-bit maximum of 9223372036854775807,
  // so it gets the range message and not the parse one.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-every", "5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-dev=maybe"}, "invalid boolean value \"maybe\" for -dev: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-route", "nope"}, "invalid value \"nope\" for flag -route: route must be name=port"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Defaults() may be called after the failed parse because the default texts were fixed when
    // the flags were defined.
    EXPECT_EQ(f.out, std::string(c.message) + "\nUsage of up:\n" + f.fs.Defaults());
  }
}

TEST(FlagsTest, HelpRequest) {
  // The Fixture defines neither "h" nor "help"; that is what turns these into help requests. No
  // error message comes before the usage text.
  for (const char* h : {"-h", "--help", "-help"}) {
    Fixture f;
    auto r = f.fs.Parse({h});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(FlagSet::kHelp));
    EXPECT_EQ(f.out, "Usage of up:\n" + f.fs.Defaults());
  }
}

TEST(FlagsTest, Listing) {
  Fixture f;
  // Entries are sorted by name, not by order of definition. False bools and the empty token show
  // no default, and the usage of "-v" follows a tab on the same line.
  EXPECT_EQ(f.fs.Defaults(),
            "  -dev\n"
            "    \tdevelopment-server mode\n"
            "  -every duration\n"
            "    \theartbeat interval\n"
            "    \tsecond line (default 5s)\n"
            "  -port int\n"
            "    \tport to listen on (default 8080)\n"
            "  -relay URL\n"
            "    \trelay URL to dial (default \"wss://relay.example.com\")\n"
            "  -route value\n"
            "    \troute as name=port (repeatable)\n"
            "  -token string\n"
            "    \tshared token\n"
            "  -v\tverbose\n");
}

TEST(FlagsTest, ListingNeverShowsASecretDefault) {
  FlagSet fs("relay", FlagSet::OnError::kReturn);
  std::string out, token, pass, user;
  fs.SetOutput([&](std::string_view s) { out.append(s); });
  fs.SecretStringVar(&token, "token", "s3cr3t-from-env", "shared secret");
  fs.SecretStringVar(&pass, "pass", "", "password");
  fs.StringVar(&user, "user", "admin", "user name");
  // The target holds the real secret as soon as the flag is defined; only the listing hides it.
  EXPECT_EQ(token, "s3cr3t-from-env");
  const std::string listing =
      "  -pass string\n"
      "    \tpassword\n"
      "  -token string\n"
      "    \tshared secret (default set, not shown)\n"
      "  -user string\n"
      "    \tuser name (default \"admin\")\n";
  EXPECT_EQ(fs.Defaults(), listing);
  // A flag error prints the same listing; the given value still replaces the default.
  ASSERT_FALSE(fs.Parse({"-token", "other", "-nope"}).has_value());
  // "-token other" was applied before "-nope" failed, so the target changes although Parse returns
  // an error. The listing still describes the default and not the new value.
  EXPECT_EQ(out, "flag provided but not defined: -nope\nUsage of relay:\n" + listing);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(token, "other");
}

TEST(FlagsTest, CustomUsageReplacesTheListing) {
  Fixture f;
  f.fs.SetUsage([&] { f.fs.Print("custom\n"); });
  ASSERT_FALSE(f.fs.Parse({"-h"}).has_value());
  // The custom function takes the place of the "Usage of up:" heading as well as the listing.
  EXPECT_EQ(f.out, "custom\n");
}

}  // namespace
}  // namespace zolmer::base
