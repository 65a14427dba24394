/*
 * Pins the exact results and error texts of the route helpers, mostly through tables of inputs and
 * expected values. The last test goes through a real FlagSet to show that RouteFlags parses and
 * appends, and how the flag parser wraps its errors.
 */
#include "agent/routes.h"

#include <gtest/gtest.h>

namespace zolmer::agent {
namespace {

using Args = std::vector<std::string>;

TEST(RoutesTest, NormalizeTarget) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Port 65535 is the last one accepted and 65536 the first refused. A far larger number is
  // refused too rather than kept as a name, whereas 30x is not a number and stays.
  const Case cases[] = {
      {"3000", "127.0.0.1:3000"},
      {"localhost:3000", "localhost:3000"},
      {"db", "db"},
      {"", ""},
      {"[::1]:80", "[::1]:80"},
      {"30x", "30x"},
      {"65535", "127.0.0.1:65535"},
      // Numbers that are no port: dialling them could never succeed.
      {"0", ""},
      {"65536", ""},
      {"-1", ""},
      {"99999999999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTarget(c.in), c.want) << c.in;
}

TEST(RoutesTest, ParseRoute) {
  struct Case {
    const char* in;
    const char* name;    // nullptr: error
    const char* target;  // or the error text
  };
  // The two messages show which check refused the text: =8080 and 8080 fail for want of a name or
  // an equals sign, while api= and api=70000 get as far as an empty target.
  const Case cases[] = {
      {"api=8080", "api", "127.0.0.1:8080"},
      {" api = 8080 ", "api", "127.0.0.1:8080"},
      {"db=db.local:5432", "db", "db.local:5432"},
      {"a=b=c", "a", "b=c"},
      {"=8080", nullptr, "route must be name=port, got \"=8080\""},
      {"8080", nullptr, "route must be name=port, got \"8080\""},
      {"api=", nullptr, "route \"api=\": need name=<port|host:port>"},
      {" =8080", nullptr, "route \" =8080\": need name=<port|host:port>"},
      {"api=70000", nullptr, "route \"api=70000\": need name=<port|host:port>"},
  };
  for (const auto& c : cases) {
    auto r = ParseRoute(c.in);
    if (c.name == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.target);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, (proto::Route{c.name, c.target}));
  }
}

TEST(RoutesTest, ParseRouteArg) {
  EXPECT_EQ(ParseRouteArg("5173").value(), (proto::Route{"", "127.0.0.1:5173"}));
  EXPECT_EQ(ParseRouteArg(" localhost:8000 ").value(), (proto::Route{"", "localhost:8000"}));
  EXPECT_EQ(ParseRouteArg("api=9000").value(), (proto::Route{"api", "127.0.0.1:9000"}));
  for (const char* bad : {"0", "65536"}) {
    auto r = ParseRouteArg(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(),
              "bad route \"" + std::string(bad) + "\" \u2014 try a port like 3000 or name=3000");
  }
  // Blanks trim to an empty target, yet the message quotes the argument as it was given.
  auto blank = ParseRouteArg("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "bad route \"  \" \u2014 try a port like 3000 or name=3000");
}

TEST(RoutesTest, CheckDistinctNames) {
  using R = std::vector<proto::Route>;
  EXPECT_TRUE(CheckDistinctNames(R{}).has_value());
  // Two routes may share one target; only their names must differ.
  EXPECT_TRUE(CheckDistinctNames(R{{"web", "127.0.0.1:3000"}, {"api", "127.0.0.1:3000"}}));
  // A shared name gets one message when the targets differ and another when they are equal. In the
  // first case the clash is between the first and third routes, so comparing neighbours alone
  // would miss it.
  const std::pair<R, const char*> refused[] = {
      {{{"web", "127.0.0.1:3000"}, {"api", "h:1"}, {"web", "127.0.0.1:4000"}},
       "route name \"web\" is given twice (127.0.0.1:3000 and 127.0.0.1:4000) \u2014 give each "
       "route its own name"},
      {{{"k2m9x", "127.0.0.1:3000"}, {"k2m9x", "127.0.0.1:3000"}},
       "127.0.0.1:3000 is given twice as route \"k2m9x\" \u2014 list each route once"},
      // The relay and the agent's own table key routes by the lower-case name: one would be lost.
      {{{"Web", "127.0.0.1:3000"}, {"web", "127.0.0.1:4000"}},
       "route name \"Web\" is given twice (127.0.0.1:3000 and 127.0.0.1:4000) \u2014 give each "
       "route its own name"},
      {{{"API", "127.0.0.1:8080"}, {"api", "127.0.0.1:8080"}},
       "127.0.0.1:8080 is given twice as route \"API\" \u2014 list each route once"},
  };
  for (const auto& [routes, message] : refused) {
    auto r = CheckDistinctNames(routes);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(RoutesTest, SplitPositional) {
  struct Case {
    Args in;
    Args positional;
    Args flags;
  };
  // The values of --relay, -c and -transport move with their flags, while -token=x and --dev leave
  // the next argument positional. A --token at the end has no value to take.
  const Case cases[] = {
      {{"3000", "--relay", "wss-host", "--dev", "api=8080"},
       {"3000", "api=8080"},
       {"--relay", "wss-host", "--dev"}},
      {{"-token=x", "3000", "-c", "cfg.json", "-transport", "tls", "web=1"},
       {"3000", "web=1"},
       {"-token=x", "-c", "cfg.json", "-transport", "tls"}},
      {{"--token"}, {}, {"--token"}},
      {{"-dev", "3000"}, {"3000"}, {"-dev"}},
  };
  for (const auto& c : cases) {
    SplitArgs got = SplitPositional(c.in);
    EXPECT_EQ(got.positional, c.positional);
    EXPECT_EQ(got.flags, c.flags);
  }
}

TEST(RoutesTest, NormalizeRelay) {
  EXPECT_EQ(NormalizeRelay("relay.example.com", ""), "wss://relay.example.com");
  EXPECT_EQ(NormalizeRelay("relay.example.com", "ws"), "wss://relay.example.com");
  EXPECT_EQ(NormalizeRelay("ws://relay:8080", ""), "ws://relay:8080");
  EXPECT_EQ(NormalizeRelay("relay:7443", "tls"), "relay:7443");
  EXPECT_EQ(NormalizeRelay("relay:7000", "tcp"), "relay:7000");
  EXPECT_EQ(NormalizeRelay("", ""), "");
}

TEST(RoutesTest, RouteFlagCollectsEveryOccurrence) {
  std::vector<proto::Route> routes;
  // kReturn makes Parse hand the error back so that the test can read it, and SetOutput catches
  // what the parser prints.
  base::FlagSet fs("agent", base::FlagSet::OnError::kReturn);
  std::string out;
  fs.SetOutput([&](std::string_view s) { out.append(s); });
  fs.Var(RouteFlags(&routes), "route", "route as name=port (repeatable)");
  // One or two dashes, and a value given apart or after an equals sign, feed the same list in
  // order.
  ASSERT_TRUE(fs.Parse({"-route", "web=3000", "--route=db=db:5432"}).has_value());
  EXPECT_EQ(routes, (std::vector<proto::Route>{{"web", "127.0.0.1:3000"}, {"db", "db:5432"}}));
  auto bad = fs.Parse({"-route", "oops"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid value \"oops\" for flag -route: route must be name=port, got \"oops\"");
}

}  // namespace
}  // namespace zolmer::agent
