// The executable from the outside: dispatch, usage, version, token and healthcheck.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/http_server.h"
#include "support/process.h"

namespace zolmer::testing {
namespace {

// These tests run the zolmer executable as a child process through RunZolmer and judge it by its
// exit status, standard output and standard error. Usage() fetches the text that help writes to
// standard error, and the tests for the command list and for unknown words use it as their
// reference. The healthcheck tests first open a local server, proxy or bare socket, then hand its
// address to the child, so the result rests on what that endpoint does.
std::string Usage() { return RunZolmer({"help"}).err; }

TEST(CliTest, NoArgumentsAndHelp) {
  const RunResult none = RunZolmer({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("zolmer \u2014 reach your local services at a real HTTPS URL."))
      << none.err;
  for (const char* word : {"help", "-h", "--help"}) {
    const RunResult help = RunZolmer({word});
    EXPECT_EQ(help.status, 0) << word;
    EXPECT_EQ(help.err, none.err) << word;
    EXPECT_EQ(help.out, "");
  }
}

TEST(CliTest, UsageListsEveryCommandInItsColumn) {
  const std::string usage = Usage();
  const char* column[] = {"up",      "tcp",         "status",      "service", "logout",
                          "login",   "mcp",         "cloud",       "relay",   "relay-cloud",
                          "control", "migrate",     "mail-edge",   "agent",   "token",
                          "keygen",  "realityconf", "healthcheck", "version", "help"};
  for (const char* word : column) {
    std::string prefix = std::string("\n  ") + word;
    // Pads with blanks up to the description. The newline counts as one of the 17 characters, so
    // "up" makes 5 and gets 12 blanks. The max keeps resize from cutting off a word that is
    // already longer.
    prefix.resize(std::max<std::size_t>(prefix.size(), 17), ' ');
    // Must stop the test on a miss: npos plus 17 wraps round to 16, and the check below would then
    // judge an unrelated character.
    ASSERT_NE(usage.find(prefix), std::string::npos) << word;
    const auto at = usage.find(prefix) + prefix.size();
    EXPECT_NE(usage[at], ' ') << word;  // the description starts in column 16
  }
  // These words fill the column or run past it: "privacy-ledger" makes exactly 17 with its prefix
  // and "billing-reconcile" makes 20. Padding would add nothing, so two blanks are required
  // instead.
  for (const char* long_word : {"billing-reconcile", "privacy-ledger"}) {
    EXPECT_NE(usage.find(std::string("\n  ") + long_word + "  "), std::string::npos);
  }
  EXPECT_NE(usage.find("\nRun \"zolmer <command> -h\" for a command's flags.\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with(
      "  zolmer 3000 --dev     # hot-reload works over the tunnel, no app config needed\n"));
}

TEST(CliTest, Version) {
  for (const char* word : {"--version", "-v", "version"}) {
    // The extra argument must change neither the status nor the output.
    const RunResult r = RunZolmer({word, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zolmer 0.1.0 (unknown, built unknown)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliTest, UnknownCommands) {
  const std::string usage = Usage();
  // word is the argument as passed and quoted is how the message must show it, so the real tab in
  // the last case comes back as a backslash and a t.
  struct Case {
    const char* word;
    const char* quoted;
  };
  // Command words are exact; a dash that is not a help or version word is no route.
  const Case cases[] = {{"Up", "\"Up\""},
                        {"-x", "\"-x\""},
                        {"--token", "\"--token\""},
                        {"tab\there", "\"tab\\there\""}};
  for (const auto& c : cases) {
    const RunResult r = RunZolmer({c.word});
    EXPECT_EQ(r.status, 2) << c.word;
    // Compared whole: the message, one blank line, then the same text that help prints.
    EXPECT_EQ(r.err, std::string("zolmer: unknown command ") + c.quoted + "\n\n" + usage);
  }
}

// Secrets taken from the environment (the legacy name included) never reach a flag listing, on a
// help request or on a flag error.
TEST(CliTest, FlagListingsSayASecretIsSetWithoutShowingIt) {
  // std::nullopt removes a variable from the child's environment. With ZOLMER_TOKEN gone, the
  // relay token can come only from the legacy name.
  const std::map<std::string, std::optional<std::string>> env = {
      {"ZOLMER_TOKEN", std::nullopt},
      {"WOBAL_TOKEN", "relay-secret-1234"},
      {"ZOLMER_DASH_USER", "admin"},
      {"ZOLMER_DASH_PASS", "dash-secret-5678"}};
  for (const auto& [args, status] :
       {std::pair<std::vector<std::string>, int>{{"relay", "-h"}, 0}, {{"relay", "-bogus"}, 2}}) {
    const RunResult r = RunZolmer(args, env);
    EXPECT_EQ(r.status, status) << r.err;
    // Both secret values contain "secret-", so this one search covers the token and the password.
    EXPECT_EQ(r.err.find("secret-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  -token string\n    \tshared secret agents must present to register "
                         "(or set ZOLMER_TOKEN) (default set, not shown)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\tdashboard basic-auth password (default set, not shown)\n"),
              std::string::npos)
        << r.err;
    // The user name is no secret, so its value does appear as the default.
    EXPECT_NE(r.err.find("(default \"admin\")"), std::string::npos) << r.err;
  }
  // Without the variables nothing is said about a default.
  const RunResult bare = RunZolmer(
      {"relay", "-h"},
      {{"ZOLMER_TOKEN", std::nullopt}, {"WOBAL_TOKEN", std::nullopt}, {"ZOLMER_DASH_PASS", ""}});
  // The newline straight after the bracket shows that no default text follows. An empty
  // ZOLMER_DASH_PASS has to count as no default too.
  EXPECT_NE(bare.err.find("(or set ZOLMER_TOKEN)\n"), std::string::npos) << bare.err;
  EXPECT_EQ(bare.err.find("not shown"), std::string::npos) << bare.err;
}

TEST(CliTest, TokenPrintsOneTokenThreeTimes) {
  const RunResult r = RunZolmer({"token"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // 43 characters of the URL-safe base64 alphabet are what 32 bytes need without padding. [^]*
  // also matches newlines, which a dot would not, so it takes in the rest of the output.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("([A-Za-z0-9_-]{43})\n[^]*"))) << r.out;
  const std::string t = m[1];
  EXPECT_EQ(r.out,
            t + "\n\nUse it in two places:\n  on the relay (once):   set  ZOLMER_TOKEN=" + t +
                "\n  on each machine:       zolmer login wss://your-relay -token " + t + "\n");
  // A second run must give another token, which rules out a fixed value.
  EXPECT_NE(RunZolmer({"token"}).out, r.out);
}

TEST(CliTest, HealthcheckFollowsTheFinalStatus) {
  // Targets are tried from top to bottom and whatever matches none gets the 503, which is how
  // /down is answered.
  HttpServer server([](const HttpServer::Request& req) {
    if (req.target == "/ok") return HttpServer::Response("200 OK", "fine");
    if (req.target == "/empty") return HttpServer::Response("204 No Content");
    if (req.target == "/odd") return HttpServer::Response("200 Fine By Me", "");
    if (req.target == "/moved") {
      return HttpServer::Response("302 Found", "", "Location: /ok\r\n");
    }
    // Matches by prefix because each redirect adds an x: /loop leads to /loopx, then /loopxx. No
    // address repeats, so the client has to give up by a limit and not by spotting a cycle.
    if (req.target.starts_with("/loop")) {
      return HttpServer::Response("302 Found", "", "Location: " + req.target + "x\r\n");
    }
    // A redirect that leaves HTTP has to fail the probe.
    if (req.target == "/ftp") {
      return HttpServer::Response("302 Found", "", "Location: ftp://127.0.0.1/file\r\n");
    }
    if (req.target == "/endless") {
      // Headers promise a huge body that never comes: the probe does not wait for it.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nxx");
    }
    return HttpServer::Response("503 Service Unavailable", "down");
  });
  struct Case {
    std::string path;
    int status;
    std::string err;  // expected standard error ("" for none, or a prefix ending in "*")
  };
  const std::string base = server.url();
  // The code decides, not the reason phrase, so /odd passes. A 204 fails although it is a 2xx
  // code, and /moved passes because the answer it ends at is a 200.
  const Case cases[] = {
      {"/ok", 0, ""},
      {"/odd", 0, ""},
      {"/moved", 0, ""},
      {"/endless", 0, ""},
      {"/empty", 1, "zolmer healthcheck: " + base + "/empty returned 204 No Content\n"},
      {"/down", 1, "zolmer healthcheck: " + base + "/down returned 503 Service Unavailable\n"},
      {"/loop", 1, "zolmer healthcheck: Get \"" + base + "/loop\": *"},
      {"/ftp", 1, "zolmer healthcheck: Get \"" + base + "/ftp\": *"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunZolmer({"healthcheck", base + c.path, "ignored"});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.err;
    // For a starred entry only the text before the star is fixed. The quote closes right after
    // /loop, so the message must name the address that was given and not the last one reached.
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    } else {
      EXPECT_EQ(r.err, c.err) << c.path;
    }
    EXPECT_EQ(r.out, "");
  }
}

// Through an HTTPS proxy, the proxy's answer to CONNECT is not the service's answer: here the
// proxy agrees to the tunnel and then closes it, so the service never answered at all.
TEST(CliTest, HealthcheckThroughAProxyJudgesTheServicesAnswer) {
  HttpServer proxy([](const HttpServer::Request&) {
    return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
  });
  // Names under .invalid are reserved and never resolve, so only the proxy can be reached.
  const std::string url = "https://service.invalid/healthz";
  // The other proxy variables are removed so that settings inherited from the machine cannot pick
  // another proxy or bypass this one.
  const RunResult r = RunZolmer({"healthcheck", url}, {{"https_proxy", proxy.url()},
                                                       {"HTTPS_PROXY", std::nullopt},
                                                       {"all_proxy", std::nullopt},
                                                       {"ALL_PROXY", std::nullopt},
                                                       {"no_proxy", std::nullopt},
                                                       {"NO_PROXY", std::nullopt}});
  // Shows that the failure came by way of the proxy and not from an attempt to reach the service
  // directly.
  EXPECT_EQ(proxy.requests(), 1);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("zolmer healthcheck: Get \"" + url + "\": ")) << r.err;
}

TEST(CliTest, HealthcheckGivesUpOnASilentOrAbsentServer) {
  // A listener that accepts and never answers: the 3-second limit ends the probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The kernel completes connections into the backlog without any accept call, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/healthz";
  const RunResult silent = RunZolmer({"healthcheck", url}, {});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(silent.err.starts_with("zolmer healthcheck: Get \"" + url + "\": ")) << silent.err;
  ::close(fd);

  // With the socket closed, nothing listens on the same port any more, so the connection is
  // refused at once. The message must have the same form as for the timeout.
  const RunResult refused = RunZolmer({"healthcheck", url});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("zolmer healthcheck: Get \"" + url + "\": ")) << refused.err;
}

}  // namespace
}  // namespace zolmer::testing
