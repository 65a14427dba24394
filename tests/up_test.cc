// `zolmer up` as a user runs it: against a relay in development mode, with a real local service,
// each test with its own configuration home.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "http/testing.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

// Runs `zolmer up` as a child process against a relay and two small services owned by the fixture,
// then checks its output, the config.json it leaves behind and what public requests return.
// Commands meant to stay up go through Up, which hands back the process for the test to wait on;
// commands expected to exit go through UpToEnd. Runs within one test share the configuration under
// the fixture's temporary directory, so a later run sees what an earlier one saved, while the next
// test starts with a new fixture and a new directory.
class UpTest : public ::testing::Test {
 protected:
  UpTest()
      : service_([](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
          co_await w.Write(std::string_view("hello from the service"));
        }),
        other_([](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
          co_await w.Write(std::string_view("the other service"));
        }) {}

  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
            {"ZOLMER_TOKEN", std::nullopt},
            {"WOBAL_TOKEN", std::nullopt}};
  }
  // Returns as soon as the process object exists, without waiting for a connection. Callers wait
  // for "your services are live:" on standard output before they look at the configuration or send
  // requests.
  std::unique_ptr<Process> Up(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = {"up"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Env();
    return std::make_unique<Process>(o);
  }
  RunResult UpToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), "up");
    return RunZolmer(std::move(args), Env());
  }
  // Reads the file anew on each call, so a result is a snapshot that later runs do not change. A
  // missing file gives empty text, and text that does not parse gives a default Json; the refusal
  // tests rely on that being null.
  base::Json Config() const {
    std::ifstream in(dir_.path() / "xdg/zolmer/config.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = base::JsonParse(text.str());
    return parsed ? *parsed : base::Json();
  }
  // The public name the saved configuration gives a local port.
  std::string NameFor(int port) const {
    const base::Json c = Config();
    if (!c.contains("autonames")) return "";
    for (const auto& [target, name] : c["autonames"].items()) {
      if (target.ends_with(":" + std::to_string(port))) return name.get<std::string>();
    }
    return "";
  }
  // Retries until the relay answers 200, up to 100 times with 50 ms between tries, so about 5 s
  // plus the time of the requests. A name that never answers gives "", which then fails the
  // caller's comparison of bodies.
  std::string Body(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      const std::string got = Get(relay_.public_port(), name + ".localhost", "/");
      if (StatusOf(got) == 200) return BodyOfResponse(got);
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Declared first and so destroyed last: the directory outlives the relay and the services.
  TempDir dir_;
  RelayProcess relay_;
  http::TestServer service_, other_;
};

TEST_F(UpTest, PublishesAPortAndRemembersTheRelayAndTheName) {
  auto first = Up({std::to_string(service_.port()), "-relay", relay_.control(), "-token",
                   relay_.token(), "-transport", "tcp"});
  ASSERT_TRUE(first->WaitForStdout("your services are live:", 20s)) << first->err();
  EXPECT_NE(first->out().find("zolmer: connecting to "), std::string::npos) << first->out();
  // The test gives only a port, so the name is the command's choice and has to be read back from
  // the configuration.
  const std::string name = NameFor(service_.port());
  ASSERT_FALSE(name.empty()) << Config().dump();
  EXPECT_NE(first->out().find(name), std::string::npos) << first->out();
  EXPECT_EQ(Body(name), "hello from the service");
  const base::Json saved = Config();
  EXPECT_EQ(saved["relay"], relay_.control());
  EXPECT_EQ(saved["transport"], "tcp");
  EXPECT_EQ(saved["token"], relay_.token());
  first.reset();

  // Without arguments the saved routes come back under the same name, over the saved relay.
  auto again = Up({});
  ASSERT_TRUE(again->WaitForStdout("your services are live:", 20s)) << again->err();
  EXPECT_EQ(Body(name), "hello from the service");
  again.reset();

  // A new port replaces the saved routes; the first port keeps its name for next time.
  auto other = Up({std::to_string(other_.port())});
  ASSERT_TRUE(other->WaitForStdout("your services are live:", 20s)) << other->err();
  const std::string other_name = NameFor(other_.port());
  ASSERT_FALSE(other_name.empty());
  EXPECT_NE(other_name, name);
  EXPECT_EQ(Body(other_name), "the other service");
  const base::Json routes = Config()["routes"];
  EXPECT_EQ(routes.size(), 1u) << routes.dump();
  EXPECT_TRUE(routes.contains(other_name)) << routes.dump();
  // Routes and remembered names are kept apart: the first port has left "routes", yet its entry in
  // "autonames" is still there.
  EXPECT_EQ(NameFor(service_.port()), name);
}

// The two services answer with different texts, so a request routed to the wrong one would show up
// in the body.
TEST_F(UpTest, ExplicitNamesAndSeveralRoutesInOneSession) {
  auto up = Up({"web=" + std::to_string(service_.port()), "api=" + std::to_string(other_.port()),
                "-relay", relay_.control(), "-token", relay_.token(), "-transport", "tcp"});
  ASSERT_TRUE(up->WaitForStdout("your services are live:", 20s)) << up->err();
  EXPECT_EQ(Body("web"), "hello from the service");
  EXPECT_EQ(Body("api"), "the other service");
  EXPECT_EQ(Config()["routes"].size(), 2u);
}

TEST_F(UpTest, WhatItRefuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Matched as a substring, so a case can stop before text that varies: the message for "3000"
    // given twice ends just before the generated route name.
    std::string err;  // a piece of standard error
  } cases[] = {
      {{"3000"}, 1, "zolmer up: no relay yet \u2014 connect once with `zolmer up 3000 --relay"},
      {{}, 1, "zolmer up: nothing to expose \u2014 try `zolmer up 3000`"},
      {{"  "}, 1, "zolmer up: bad route \"  \""},
      {{"70000", "-relay", "r", "-token", "t"}, 1, "zolmer up: bad route \"70000\""},
      {{"-nosuchflag"}, 2, "flag provided but not defined: -nosuchflag"},
      {{"-h"}, 0, "-relay"},
      // One name for two routes: refused before anything is dialled or saved.
      {{"3000", "3000", "-relay", "r", "-token", "t"},
       2,
       "zolmer up: 127.0.0.1:3000 is given twice as route \""},
      {{"web=3000", "-relay", "r", "web=4000"},
       2,
       "zolmer up: route name \"web\" is given twice (127.0.0.1:3000 and 127.0.0.1:4000) "
       "\u2014 give each route its own name"},
      // A blank relay would be saved and dialled for ever.
      {{"3000", "--relay", " ", "-token", "t"},
       2,
       "zolmer up: --relay is blank \u2014 give the relay's address, e.g. --relay "
       "wss://your-relay"},
      {{"3000", "--relay="}, 2, "zolmer up: --relay is blank"},
  };
  // The cases share one configuration home, so a single check after the loop covers them all: a
  // file saved by any of them would still be there.
  for (const auto& c : cases) {
    const RunResult r = UpToEnd(c.args);
    EXPECT_EQ(r.status, c.status) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing was saved by a refused command.
  EXPECT_TRUE(Config().is_null());

  // A tab counts as blank just as the space in the cases above does, and the check holds for `tcp`
  // as well as `up`.
  const RunResult tcp = RunZolmer({"tcp", "22", "-relay", "\t"}, Env());
  EXPECT_EQ(tcp.status, 2);
  EXPECT_NE(tcp.err.find("zolmer tcp: --relay is blank"), std::string::npos) << tcp.err;
  EXPECT_TRUE(Config().is_null());

  const RunResult no_port = RunZolmer({"agent", "-relay", "r", "-target", "0"}, Env());
  EXPECT_EQ(no_port.status, 2);
  EXPECT_NE(no_port.err.find("zolmer agent: -target \"0\" is no port"), std::string::npos)
      << no_port.err;
  // 65536 is one above the highest port number, 65535.
  const RunResult udp = RunZolmer({"udp", "65536", "-relay", "r"}, Env());
  EXPECT_EQ(udp.status, 1);
  EXPECT_NE(udp.err.find("zolmer udp: bad port \"65536\""), std::string::npos) << udp.err;
  EXPECT_TRUE(Config().is_null());
}

TEST_F(UpTest, ARememberedNameEqualToAnExplicitOneIsRefused) {
  const std::string saved =
      R"({"relay":"wss://r","routes":{"old":"127.0.0.1:9"},"autonames":{"127.0.0.1:3000":"web"}})";
  const auto path = dir_.path() / "xdg/zolmer/config.json";
  TempDir::Write(path, saved);
  const RunResult r = UpToEnd({"web=4000", "3000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("zolmer up: route name \"web\" is given twice (127.0.0.1:4000 and "
                       "127.0.0.1:3000)"),
            std::string::npos)
      << r.err;
  // Comparing the raw text also catches a rewrite that keeps the same values but changes the
  // formatting.
  EXPECT_EQ(TempDir::Read(path), saved);
}

// UpToEnd needs the command to exit by itself, so this also shows that a refused token is not
// retried for ever. The refusal is looked for on standard output, unlike the usage errors above,
// which go to standard error.
TEST_F(UpTest, AWrongTokenIsAFinalRefusal) {
  const RunResult r = UpToEnd({std::to_string(service_.port()), "-relay", relay_.control(),
                               "-token", "not-the-token", "-transport", "tcp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n  \u2717 invalid token\n\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace zolmer::testing
