// `zolmer mcp` as a child process: scripted transcripts on its standard input compared line by
// line with what it prints, a control plane whose answers the test forces, signals during a
// call, an independent MCP client, and the real `zolmer cloud` behind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/outbound/testing/http_peer.h"
#include "support/browser.h"
#include "support/cloud.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"

namespace zolmer::testing {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;
using namespace std::chrono_literals;

// Splits at newlines without returning an empty last element: "a\nb\n" gives {"a", "b"}. An empty
// line in the middle is kept as "", so a stray blank line in a server's output makes a transcript
// comparison fail instead of going unnoticed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      // Text after the last newline still counts as a line, so "a" and "a\n" give the same result.
      // A test that cares whether output ends in a newline has to check that on the string itself.
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A file that can't be opened gives an empty string and no error. Callers notice through what they
// compare next, such as the line count of the help text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of an mcp process: no saved configuration, no settings from the caller's.
std::map<std::string, std::optional<std::string>> CleanEnv(const TempDir& dir) {
  // No test here writes below "xdg", so the default configuration lookup starts out with nothing.
  // A test that wants a saved configuration passes -config with another path.
  return {{"XDG_CONFIG_HOME", dir / "xdg"},
          {"ZOLMER_API_URL", std::nullopt},
          {"ZOLMER_TOKEN", std::nullopt},
          {"ZOLMER_MAIL_TOKEN", std::nullopt}};
}

// Runs one complete session: the whole input is handed over at once, the server reads to its end
// and exits, and the result holds everything it printed. Tests that have to act while the server
// runs use Process directly instead.
RunResult Mcp(const TempDir& dir, std::vector<std::string> args, std::string input,
              std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessOptions o;
  o.args = {"mcp"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = CleanEnv(dir);
  // The caller's entries go in after CleanEnv and replace entries of the same name, which is how a
  // test sets ZOLMER_API_URL again after it was cleared. In the opposite order CleanEnv would wipe
  // them out.
  for (auto& [k, v] : env) o.env[k] = v;
  o.stdin_data = std::move(input);
  return testing::Run(o, 60s);
}

// Gives a string as a JSON literal, quotes included, for splicing between raw string pieces. A
// line break inside s comes out as backslash and n, so the expected reply stays on one line, as
// the line-based protocol needs.
std::string Text(const std::string& s) { return base::JsonEncode(base::OrderedJson(s)); }

TEST(McpTranscriptTest, RequestsRepliesAndRefusals) {
  TempDir dir;
  // The value of bytes is 2^53 + 1, which a double can't hold, and the expected text has
  // 9007199254740992. The members arrive as plan, bytes and are expected back as bytes, plan with
  // two-space indentation, so the tool's text is the re-encoded answer and not the raw body.
  HttpPeer peer([](const PeerRequest&) {
    return PeerResponse{.status = 200, .body = R"({"plan":"pro","bytes":9007199254740993})"};
  });
  // 2 << 20 is 2,097,152 characters, so the request that carries it is a single line of more than
  // 2 MiB. It checks that the server's line reading has no smaller limit.
  const std::string big(2 << 20, 'p');
  // Each pair is an input line and its reply, with "" for no reply. The id comes back in the
  // notation it was sent in: 1e2 stays 1e2, 7.0 stays 7.0 and a 30-digit number isn't rounded. A
  // null id still counts as an id and is answered, while a missing one makes the line a
  // notification. The notifications/ methods listed get no reply even with an id. A byte that
  // isn't valid UTF-8 comes back as U+FFFD.
  const std::vector<std::pair<std::string, std::string>> script = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a<b>&","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\u003cb\u003e\u0026","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id": 1e2 ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1e2,"result":{}})"},
      {R"({"id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"id":{ "k" : [1, "x"] },"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{}})"},
      {"{\"id\":\"\xff\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBF\xBD\",\"result\":{}}"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unsupported method resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unsupported method Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/cancelled","params":{"requestId":1}})",
       ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"zolmer_account"}})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid tool parameters"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid tool parameters"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid tool parameters"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"zolmer_nope"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool zolmer_nope"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown tool "}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"zolmer_read_inbox","arguments":{"inbox_id":""}}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"text":"inbox_id is required; create one with zolmer_create_inbox","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"zolmer_account","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"text":)" +
           Text("{\n  \"bytes\": 9007199254740992,\n  \"plan\": \"pro\"\n}") +
           R"(,"type":"text"}]}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", ""},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", ""},
      {"not json at all", ""},
      {"", ""},
      {" \t ", ""},
      {R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{}}})",
       R"({"jsonrpc":"2.0","id":"init","result":{"capabilities":{"tools":{}},"instructions":)" +
           Text(std::string(
               "Zolmer gives a local port a public HTTPS URL and provides throwaway e-mail\n"
               "inboxes for testing sign-up and verification flows.\n\n"
               "For an e-mail verification flow: call zolmer_create_inbox, use the returned\n"
               "address, then call zolmer_wait_for_message. It blocks until mail arrives and\n"
               "returns the verification code already extracted. Do not poll\n"
               "zolmer_read_inbox in a loop \u2014 that is what the wait tool is for.\n\n"
               "Inboxes expire on their own; delete one early with zolmer_delete_inbox when\n"
               "your test is done.")) +
           R"(,"protocolVersion":"2024-11-05","serverInfo":{"name":"zolmer","version":"dev"}}})"},
      {R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + big + "\"}}",
       R"({"jsonrpc":"2.0","id":"big","result":{}})"},
  };
  // The replies are collected in the order of the requests, and the comparison below depends on
  // it: the server has to answer one line after the other, even when a tool call in between goes
  // over the network.
  std::string input;
  std::vector<std::string> want;
  for (const auto& [in, out] : script) {
    // An entry with empty input adds a bare newline, so blank lines in the middle of a session are
    // part of the transcript.
    input += in + "\n";
    if (!out.empty()) want.push_back(out);
  }
  // The last line ends without a newline and is still answered.
  input += R"({"jsonrpc":"2.0","id":"last","method":"ping"})";
  want.push_back(R"({"jsonrpc":"2.0","id":"last","result":{}})");

  // The whole script goes through one process, so a line that is refused must not disturb the
  // lines after it. Exit status 0 is what the end of the input gives, even after invalid lines.
  auto r = Mcp(dir, {"-url", peer.URL("/"), "-token", "wk_test"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), want);
  // Lines() hides a missing final newline, so this is checked separately. A client that reads by
  // line would wait for the last reply without it.
  EXPECT_TRUE(r.out.ends_with("\n"));
  // Four messages match four unusable lines: the array, the numeric method, the numeric jsonrpc
  // and the plain text. The empty line and the one of blanks add none. Comparing the whole stream
  // also shows that refused calls and notifications log nothing.
  EXPECT_EQ(r.err,
            "zolmer mcp: invalid JSON\nzolmer mcp: invalid JSON\n"
            "zolmer mcp: invalid JSON\nzolmer mcp: invalid JSON\n");
  // Only the call with an id reached the control plane.
  auto reqs = peer.Requests();
  // The zolmer_account call without an id must not run at all, not merely go unanswered. The calls
  // with bad parameters, an unknown tool or an empty inbox_id are refused before a request is
  // made. It is an ASSERT because reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/account");
  EXPECT_EQ(reqs[0].HeaderValue("Authorization"), "Bearer wk_test");
}

TEST(McpTranscriptTest, ToolsListMatchesItsGoldenFile) {
  TempDir dir;
  // Nothing is expected to listen on port 1, so a good answer shows that the tool list comes from
  // the server itself. The cursor in the request has no effect on it: the complete list is
  // expected.
  auto r = Mcp(dir, {"-url", "http://127.0.0.1:1", "-token", "k"},
               R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"
               "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string golden =
      ReadFile(std::string(ZOLMER_SOURCE_DIR) + "/tests/mcp/tools_list.json");
  // The comparison is byte for byte, including member order and the final newline. Changing a
  // tool's name, description or schema means changing the golden file with it.
  EXPECT_EQ(r.out, golden);
  auto parsed = base::JsonParse(r.out);
  ASSERT_TRUE(parsed);
  const auto& tools = (*parsed)["result"]["tools"];
  // The count is asserted before index 15 is read. Checking the first and last names pins the
  // order of the list as well as its contents.
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools[0]["name"], "zolmer_create_inbox");
  EXPECT_EQ(tools[15]["name"], "zolmer_set_policy");
  // A tool without parameters must still spell out empty properties and an empty required array,
  // rather than leave them out or send null.
  EXPECT_NE(r.out.find(R"("inputSchema":{"properties":{},"required":[],"type":"object"})"),
            std::string::npos);
}

TEST(McpCommandTest, HelpAndConfigurationErrors) {
  TempDir dir;
  const std::string help = ReadFile(std::string(ZOLMER_SOURCE_DIR) + "/tests/mcp/help.txt");
  // Guards the comparisons below: ReadFile returns "" for a missing file, and the failure would
  // then look like wrong output from the program. An empty string has 0 lines and stops the test
  // here.
  ASSERT_EQ(Lines(help).size(), 14u);
  // Help counts as an error: status 1, with the text on standard error. Standard output stays
  // empty because it is the protocol channel, where a client expects JSON lines.
  auto h = Mcp(dir, {"-h"}, "");
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.err, help + "zolmer mcp: flag: help requested\n");

  // The flag is given with two dashes and reported with one. The message comes twice, once before
  // the help text and once as the command's final error with its prefix.
  auto bad = Mcp(dir, {"--nope"}, "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + help +
                         "zolmer mcp: flag provided but not defined: -nope\n");

  // Here there is a URL but no token. The ping in the input stays unanswered, so the configuration
  // is checked before any request is served and a half-configured server exits at once.
  auto none = Mcp(dir, {},
                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\n",
                  {{"ZOLMER_API_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "zolmer mcp: zolmer mcp is not configured yet.\n\nRun this once, using the key from "
            "your dashboard's Keys page:\n\n  zolmer login <your-domain> --token <KEY>\n\nOr set "
            "ZOLMER_API_URL and ZOLMER_TOKEN in the MCP server's environment.\n");

  // The flag is written as --url=value here and as -url value elsewhere; both forms have to work.
  // The scheme is checked at startup, so no input is needed to get the error.
  auto ftp = Mcp(dir, {"--url=ftp://cp.example.com", "-token", "k"}, "");
  EXPECT_EQ(ftp.status, 1);
  EXPECT_EQ(ftp.err,
            "zolmer mcp: \"ftp://cp.example.com\" is not a usable control-plane URL; expected "
            "something like https://zolmer.example.com\n");

  // The saved configuration of `zolmer login` is enough, and the environment beats it.
  std::filesystem::create_directories(dir.path() / "conf");
  // The file names a relay on port 1. If the saved relay won over the environment, the call below
  // couldn't reach the test's peer and the request count would be 0.
  TempDir::Write(dir.path() / "conf/config.json",
                 R"({"relay":"ws://127.0.0.1:1/x","token":"from-config"})");
  HttpPeer peer([](const PeerRequest&) { return PeerResponse{.status = 200, .body = "[]"}; });
  // The URL comes from the environment and the token from the file, so the settings are resolved
  // one by one and not as a pair from a single source. The request also leaves out the jsonrpc
  // member, which is accepted.
  auto env = Mcp(dir, {"-config", dir / "conf/config.json"},
                 R"({"id":1,"method":"tools/call","params":{"name":"zolmer_list_keys"}})"
                 "\n",
                 {{"ZOLMER_API_URL", peer.URL("/base/")}});
  EXPECT_EQ(env.status, 0) << env.err;
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A control plane may live below a path. The base /base/ and the API path are joined with a
  // single slash between them, and the base isn't dropped.
  EXPECT_EQ(reqs[0].target, "/base/api/v1/keys");
  EXPECT_EQ(reqs[0].HeaderValue("Authorization"), "Bearer from-config");
}

TEST(McpCommandTest, AClosedStandardOutputIsReportedAndTheServerReadsOn) {
  TempDir dir;
  ProcessOptions o;
  o.program = "/bin/sh";
  // The word after the script becomes $0, so the program's path needs no quoting inside the
  // script. The >&- closes standard output before the program starts, and exec puts the program in
  // the shell's place, so the status read below is its own.
  o.args = {"-c", "exec \"$0\" mcp -url http://127.0.0.1:1 -token k >&-", ZolmerPath()};
  o.env = CleanEnv(dir);
  // Two requests show that the server goes on after a failed write: each reply fails and is
  // reported separately, and the end of the input still gives status 0.
  o.stdin_data = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                 "\n";
  auto r = testing::Run(o, 60s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "zolmer mcp: write: Bad file descriptor\nzolmer mcp: write: Bad file descriptor\n");
}

TEST(McpToolErrorTest, ErrorAnswersBecomeToolErrors) {
  TempDir dir;
  // Each API path fails in a different way: a 401 whose error is a plain string, a 503 without a
  // body, a 403 whose error is an object, and for everything else a 200 with a very large body.
  // The targets are compared whole, so a query string would fall through to the last case.
  HttpPeer peer([](const PeerRequest& r) {
    if (r.target == "/api/v1/account")
      return PeerResponse{.status = 401, .body = "{\"error\":\"invalid API key\"}\n"};
    if (r.target == "/api/v1/usage") return PeerResponse{.status = 503};
    if (r.target == "/api/v1/keys")
      return PeerResponse{
          .status = 403,
          .body =
              R"({"error":{"code":"forbidden","message":"key lacks keys:write","requestId":"req-1"}})"};
    // The body is a well-formed JSON array of 5,242,880 + 4 bytes, sent with status 200. The call
    // is still expected to end as a tool error that starts with "json: ".
    return PeerResponse{.status = 200, .body = "[\"" + std::string(5 << 20, 'x') + "\"]"};
  });
  // args is inserted as raw JSON and tool without escaping, so both have to be valid as they
  // stand. The newline at the end makes the result one complete request line, and calls can be
  // joined with +.
  auto call = [](int id, const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
           "}}\n";
  };
  auto r = Mcp(dir, {"-url", peer.URL("/"), "-token", "k"},
               call(1, "zolmer_account", "{}") + call(2, "zolmer_usage", "{}") +
                   call(3, "zolmer_create_key", R"({"label":"ci","scopes":["api:read"]})") +
                   call(4, "zolmer_list_tunnels", "{}"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  // Checks in passing that the reply is marked as a tool error, so each use below covers both the
  // flag and the text. It uses EXPECT because ASSERT needs a function that returns void.
  auto text = [&](int i) {
    auto j = base::JsonParse(lines[i]);
    EXPECT_TRUE(j) << lines[i];
    EXPECT_EQ((*j)["result"]["isError"], true) << lines[i];
    return (*j)["result"]["content"][0]["text"].get<std::string>();
  };
  // An error that is a plain string isn't unpacked: the body is passed on as it came, except for
  // its trailing newline.
  EXPECT_EQ(text(0), "{\"error\":\"invalid API key\"}");
  EXPECT_EQ(text(1), "the control plane returned HTTP 503");
  // From a structured error the message and the request id are kept, and the code "forbidden"
  // isn't shown. The id lets a user quote the failed request.
  EXPECT_EQ(text(2), "key lacks keys:write (request req-1)");
  EXPECT_TRUE(text(3).starts_with("json: ")) << text(3);
  // Requests() is in order of arrival, so index 2 is the third call. The tool takes a list of
  // scopes while the API takes one word: ["api:read"] is sent as "readonly".
  EXPECT_EQ(peer.Requests()[2].body, R"({"label":"ci","scope":"readonly"})");
}

TEST(McpSignalTest, SigtermEndsTheRunningCallAndTheServerReadsOn) {
  TempDir dir;
  // Both atomics are declared before the peer because its handler holds references to them. Locals
  // are destroyed in reverse order, so they outlive the peer.
  std::atomic<bool> release{false};
  std::atomic<int> mailbox_reads{0};
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target.starts_with("/api/v1/mailboxes/")) {
      // Tells the test that the waiting call has really begun to poll. Without it the signal could
      // arrive before the server has started the call, or even before it handles signals.
      ++mailbox_reads;
      return PeerResponse{
          .status = 200,
          .body = R"({"mailbox":{"id":"mb1","address":"a@mail.test"},"messages":[]})"};
    }
    // An answer that never comes while the test holds it back.
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
    return PeerResponse{.status = 200, .body = "{}"};
  });
  ProcessOptions o;
  o.args = {"mcp", "-url", peer.URL("/"), "-token", "k"};
  o.env = CleanEnv(dir);
  // With a mail token in the environment the wait can go straight to the mailbox. A request to
  // mint one would land in the part of the handler that holds its answer back.
  o.env["ZOLMER_MAIL_TOKEN"] = "mail-token";
  // All three requests are queued before the signal. The wait is given 300 seconds, far more than
  // the test allows, so it can't pass by simply timing out.
  o.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zolmer_wait_for_message","arguments":{"inbox_id":"mb1","timeout_seconds":300}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zolmer_account"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n";
  Process p(o);
  // Polls for up to 600 × 50 ms = 30 s and stops as soon as the first mailbox read is seen. The
  // bound keeps a server that never polls from hanging the test.
  for (int i = 0; i < 600 && mailbox_reads == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(mailbox_reads.load(), 0) << p.err();
  p.Signal(SIGTERM);
  p.Signal(SIGINT);  // a later signal is ignored
  ASSERT_TRUE(p.WaitForStdout("\"id\":3", 60s)) << p.out() << p.err();
  EXPECT_EQ(p.Wait(30s), 0);
  // Released after the process has exited, so the cancelled results can't come from an answer of
  // the peer. If an ASSERT returns earlier, the loop bound in the handler still ends it within
  // about 30 seconds.
  release = true;
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  const auto lines = Lines(p.out());
  ASSERT_EQ(lines.size(), 3u) << p.out();
  // The signal finds the wait either between two polls or inside one whose answer has not been
  // read yet; either way the call ends cancelled.
  const std::string canceled_wait =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"context canceled","type":"text"}],"isError":true}})";
  const std::string canceled_poll =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"could not read the response from )" +
      host + R"(: context canceled","type":"text"}],"isError":true}})";
  EXPECT_TRUE(lines[0] == canceled_wait || lines[0] == canceled_poll) << lines[0];
  // The cancellation isn't undone between calls: the second call started after the signal's work
  // on the first, yet its request fails in the same way. The ping needs no request and is answered
  // normally.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"could not reach )" +
                          host + R"(: context canceled","type":"text"}],"isError":true}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(p.err(), "");
}

TEST(McpSignalTest, SigintEndsARequestInFlight) {
  TempDir dir;
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  HttpPeer peer([&](const PeerRequest&) {
    ++seen;
    // Holds the answer back for up to 30 seconds, so the signal finds a request that was sent but
    // has no response. The counter is raised before this, which lets the test see the request
    // while it is held.
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
    return PeerResponse{.status = 200, .body = "{}"};
  });
  ProcessOptions o;
  o.args = {"mcp", "-url", peer.URL("/"), "-token", "k"};
  o.env = CleanEnv(dir);
  o.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zolmer_list_tunnels"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n";
  Process p(o);
  for (int i = 0; i < 600 && seen == 0; ++i) std::this_thread::sleep_for(50ms);
  // The exact count also rules out a repeated request: one tool call must have sent one request by
  // the time the signal goes out.
  ASSERT_EQ(seen.load(), 1);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30s), 0) << p.err();
  release = true;
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  // The expected vector stands in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(Lines(p.out()),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"could not reach )" + host +
                    R"(: context canceled","type":"text"}],"isError":true}})",
                R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
}

TEST(McpPeerTest, TheSdkClientConnectsListsAndCalls) {
  // A missing node fails the test instead of skipping it, so the check against an independent
  // client can't silently disappear from a run.
  const std::string node = FindOnPath({"node", "nodejs"});
  ASSERT_FALSE(node.empty()) << "no node on PATH (./dev installs nodejs)";
  const std::filesystem::path scripts = std::string(ZOLMER_SOURCE_DIR) + "/tests/mcp";
  ASSERT_TRUE(std::filesystem::exists(scripts / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP SDK is not installed under " << scripts << " (./dev test runs npm ci)";
  HttpPeer peer([](const PeerRequest&) {
    return PeerResponse{.status = 200, .body = R"({"workspace":"demo","plan":"free"})"};
  });
  TempDir dir;
  ProcessOptions o;
  o.program = node;
  // The script gets the program's path, the control plane's URL and the key as arguments. What it
  // prints is parsed below as a single JSON object, so anything else on its standard output breaks
  // the test.
  o.args = {(scripts / "sdk_peer.mjs").string(), ZolmerPath(), peer.URL("/"), "wk_sdk"};
  o.env = CleanEnv(dir);
  o.env["HOME"] = dir / "home";
  auto r = testing::Run(o, 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = base::JsonParse(base::TrimSpace(r.out));
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["server"], base::Json::parse(R"({"name":"zolmer","version":"dev"})"));
  EXPECT_EQ((*j)["instructions"], 502);
  ASSERT_EQ((*j)["tools"].size(), 16u);
  EXPECT_EQ((*j)["tools"][6], "zolmer_account");
  // The peer sends workspace before plan and the client gets plan first, indented: the same
  // re-encoding as in the transcript test, seen through a client library.
  EXPECT_EQ((*j)["account"][0], "{\n  \"plan\": \"free\",\n  \"workspace\": \"demo\"\n}");
  EXPECT_EQ((*j)["accountError"], false);
  EXPECT_EQ((*j)["failedError"], true);
  // The peer answers 200 to everything and sees one request, the successful account call. The call
  // reported in failedError was therefore refused without reaching the control plane.
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].HeaderValue("Authorization"), "Bearer wk_sdk");
}

std::string Call(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}\n";
}

// The result text of each reply, and whether it is a tool error.
std::vector<std::pair<std::string, bool>> Results(const std::string& out) {
  // Meant for replies to tool calls. A ping reply has no content to read, so callers pass in only
  // the lines that belong to calls.
  std::vector<std::pair<std::string, bool>> results;
  for (const auto& line : Lines(out)) {
    auto j = base::JsonParse(line);
    EXPECT_TRUE(j) << line;
    // A line that isn't JSON is reported and left out, which moves later results forward. Callers
    // therefore compare the size with the number of calls before they use an index.
    if (!j) continue;
    const auto& r = (*j)["result"];
    // The mere presence of isError counts as failure. That works because a successful reply omits
    // the member, as the account reply in the transcript shows.
    results.emplace_back(r["content"][0]["text"].get<std::string>(), r.contains("isError"));
  }
  return results;
}

TEST(McpCloudTest, WorkspaceToolsAgainstTheHostedControlPlane) {
  TempDir dir;
  CloudProcess cloud(SeededCloud(dir));
  ASSERT_FALSE(cloud.key().empty());
  // The calls depend on their order: the keys made by calls 3 and 4 have to exist when call 5
  // lists them. That holds because the server finishes one line before it starts the next.
  auto r = Mcp(dir, {"-url", cloud.url() + "/", "-token", cloud.key()},
               Call(1, "zolmer_account") + Call(2, "zolmer_list_tunnels") +
                   Call(3, "zolmer_create_key", R"({"label":"from mcp","scopes":["api:read"]})") +
                   Call(4, "zolmer_create_key",
                        R"({"label":"publisher","scopes":["api:read","tunnels:publish"]})") +
                   Call(5, "zolmer_list_keys") +
                   Call(6, "zolmer_revoke_key", R"({"key_id":"no/such"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto results = Results(r.out);
  ASSERT_EQ(results.size(), 6u) << r.out;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(results[i].second) << i << ": " << results[i].first;
  auto account = base::JsonParse(results[0].first);
  ASSERT_TRUE(account && account->is_object()) << results[0].first;
  EXPECT_NE(results[0].first.find("demo"), std::string::npos) << results[0].first;
  // A key was made for each scope list, with the word the list asked for.
  auto keys = base::JsonParse(results[4].first);
  ASSERT_TRUE(keys) << results[4].first;
  std::map<std::string, std::string> scope_by_label;
  // Looking keys up by label makes the check independent of the list's order and of other keys in
  // the workspace, such as the one the test itself uses.
  for (const auto& k : (*keys)["keys"]) scope_by_label[k["label"]] = k["scope"];
  EXPECT_EQ(scope_by_label["from mcp"], "readonly");
  EXPECT_EQ(scope_by_label["publisher"], "publish");
  auto created = base::JsonParse(results[2].first);
  ASSERT_TRUE(created);
  EXPECT_FALSE((*created)["secret"].get<std::string>().empty());
  EXPECT_TRUE(results[5].second) << results[5].first;  // the control plane's own refusal
}

TEST(McpCloudTest, TheMailTokenIsMintedOnceAndSharedThroughItsCacheFile) {
  TempDir dir;
  CloudProcess cloud(SeededCloud(dir));
  ASSERT_FALSE(cloud.key().empty());
  std::filesystem::create_directories(dir.path() / "conf");
  const std::string cache = dir / "conf/mcp-agent.json";
  // A cache of a wider mode for another host: replaced, and the mode does not survive.
  TempDir::Write(cache, R"({"host":"127.0.0.1:1","token":"another host's"})");
  ::chmod(cache.c_str(), 0644);
  // No config.json is written at this path. It is passed for its directory, since the token cache
  // mcp-agent.json is kept beside the configuration file.
  const std::vector<std::string> args = {"-url",      cloud.url(), "-token",
                                         cloud.key(), "-config",   dir / "conf/config.json"};
  auto first = Mcp(dir, args, Call(1, "zolmer_list_inboxes"));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string text = ReadFile(cache);
  auto cached = base::JsonParse(text);
  ASSERT_TRUE(cached) << text << first.out;
  const std::string token = (*cached)["token"];
  // Pins the exact form of the file: host before token, no spaces and no newline at the end. The
  // token is read from the file first because its value isn't known beforehand.
  EXPECT_EQ(text, R"({"host":")" + cloud.host() + R"(","token":")" + token + "\"}");
  EXPECT_FALSE(token.empty());
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second process reuses the token instead of minting one.
  auto second = Mcp(dir, args, Call(1, "zolmer_list_inboxes"));
  ASSERT_EQ(second.status, 0) << second.err;
  // A newly minted token would change the file, so identical contents show that the second process
  // took the token from it.
  EXPECT_EQ(ReadFile(cache), text);
}

constexpr char kIngestToken[] = "an-ingest-token-of-forty-characters-0028";

// The whole flow of an agent testing a sign-up: it makes an inbox, starts waiting, and mail sent
// from outside through the SMTP edge ends the wait with the code the control plane extracted.
TEST(McpCloudTest, AWaitEndsWithTheCodeOfMailSentThroughTheEdge) {
  TempDir dir;
  // The cloud and the mail edge get the same ingest token, with which the edge hands mail over.
  // The cloud starts first because the edge needs its port.
  CloudProcess cloud({.seed_key_file = dir / "seed-key", .mail_ingest_token = kIngestToken});
  ASSERT_FALSE(cloud.key().empty()) << cloud.process().out() << cloud.process().err();
  MailEdgeProcess edge(cloud.port(), kIngestToken);
  ASSERT_TRUE(edge.WaitReady()) << edge.process().err();

  ProcessOptions o;
  o.args = {"mcp", "-url", cloud.url(), "-token", cloud.key(), "-config", dir / "conf/config.json"};
  o.env = CleanEnv(dir);
  o.stdin_data = Call(1, "zolmer_create_inbox", R"({"lifetime_seconds":600})");
  // The second request needs the inbox id from the first reply, so the input can't be prepared in
  // full. Keeping it open also stops the server from exiting after the first call.
  o.keep_stdin_open = true;
  Process mcp(o);
  // Waits for a newline and not for some part of the reply, because Results parses whole lines and
  // half a reply would fail to parse.
  ASSERT_TRUE(mcp.WaitForStdout("\n", 60s)) << mcp.err();
  auto created = Results(mcp.out());
  ASSERT_EQ(created.size(), 1u) << mcp.out();
  ASSERT_FALSE(created[0].second) << created[0].first;
  auto inbox = base::JsonParse(created[0].first);
  ASSERT_TRUE(inbox) << created[0].first;
  const std::string id = (*inbox)["id"], address = (*inbox)["address"];
  ASSERT_TRUE(address.ends_with("@mail.localhost")) << address;

  // The wait starts on an empty inbox; the mail comes while it polls.
  ASSERT_TRUE(mcp.WriteStdin(
      Call(2, "zolmer_wait_for_message",
           R"({"inbox_id":")" + id + R"(","timeout_seconds":60,"subject_contains":"confirm"})")));
  // Gives the server time to start the wait before any mail exists. One output line afterwards
  // means the call is still blocked and didn't return early for the empty inbox.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Lines(mcp.out()).size(), 1u) << mcp.out();
  // The request filters on "confirm" while the subject has "Confirm", so the match has to ignore
  // case. The body carries one code and one link, both of which must appear in the result.
  auto sent = SendWithSwaks(edge.smtp_port(), address,
                            "From: Shop <news@shop.example>\nSubject: Confirm your account\n\n"
                            "Your verification code is 482913.\n"
                            "Confirm at https://shop.example/confirm?t=abc\n");
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err << edge.process().err();
  ASSERT_TRUE(mcp.WaitForStdout("\"id\":2,", 60s)) << mcp.out() << mcp.err();
  // The end of the input is the normal way to stop the server, and status 0 is expected after it.
  mcp.CloseStdin();
  EXPECT_EQ(mcp.Wait(30s), 0) << mcp.err();
  EXPECT_EQ(mcp.err(), "");

  auto results = Results(mcp.out());
  ASSERT_EQ(results.size(), 2u) << mcp.out();
  const auto& [text, failed] = results[1];
  ASSERT_FALSE(failed) << text;
  EXPECT_NE(text.find("\"code\": \"482913\""), std::string::npos) << text;
  auto waited = base::JsonParse(text);
  ASSERT_TRUE(waited) << text;
  EXPECT_EQ((*waited)["address"], address);
  EXPECT_EQ((*waited)["message"]["subject"], "Confirm your account");
  EXPECT_EQ((*waited)["message"]["envelopeSender"], "news@shop.example");
  EXPECT_EQ((*waited)["message"]["links"], (base::Json{"https://shop.example/confirm?t=abc"}));
}

// The mail tokens the workspace holds for `zolmer mcp`: the keys of its service account.
std::vector<std::string> McpTokenPrefixes(const CloudProcess& cloud) {
  // The key list is read through the API for each call, so the result is the state at that moment.
  // The test takes its size as the number of tokens minted so far.
  std::vector<std::string> prefixes;
  APIReply keys = CallAPI(cloud.port(), cloud.key(), "GET", "/api/v1/keys");
  EXPECT_EQ(keys.status, 200) << keys.raw;
  for (const auto& k : keys.body["keys"]) {
    if (k.value("label", "") == "zolmer mcp") prefixes.push_back(k.value("prefix", ""));
  }
  return prefixes;
}

TEST(McpCloudTest, ACachedMailTokenTheControlPlaneRejectsIsReplacedOnce) {
  TempDir dir;
  CloudProcess cloud(SeededCloud(dir));
  ASSERT_FALSE(cloud.key().empty()) << cloud.process().out() << cloud.process().err();
  // A workspace key of its own for the server, so that the test can revoke it later.
  APIReply made = CallAPI(cloud.port(), cloud.key(), "POST", "/api/v1/keys",
                          R"({"label":"mcp under test","scope":"agent"})", "make-mcp-key");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string key = made.body.value("secret", ""), key_id = made.body.value("id", "");
  ASSERT_FALSE(key.empty() || key_id.empty()) << made.raw;

  const std::string cache = dir / "conf/mcp-agent.json";
  // The host is the right one, so the token looks usable and is tried; only the control plane's
  // refusal reveals that it is stale. The cache in the previous cache test named another host
  // instead.
  const std::string stale = R"({"host":")" + cloud.host() + R"(","token":"zk_unknown_to_it"})";
  TempDir::Write(cache, stale);
  ::chmod(cache.c_str(), 0644);
  const std::vector<std::string> args = {"-url", cloud.url(), "-token",
                                         key,    "-config",   dir / "conf/config.json"};
  // Two calls in one process show that the token obtained for the first also serves the second:
  // one refusal leads to one replacement, not to one per call.
  auto r = Mcp(dir, args,
               Call(1, "zolmer_list_inboxes") + Call(2, "zolmer_list_inboxes") +
                   R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  auto results = Results(lines[0] + "\n" + lines[1]);
  EXPECT_FALSE(results[0].second) << results[0].first;
  EXPECT_FALSE(results[1].second) << results[1].first;
  // One token minted for the whole run, and the cache holds it, private to its owner.
  const auto minted = McpTokenPrefixes(cloud);
  ASSERT_EQ(minted.size(), 1u);
  const std::string text = ReadFile(cache);
  auto cached = base::JsonParse(text);
  ASSERT_TRUE(cached && cached->is_object()) << text;
  const std::string token = cached->value("token", "");
  EXPECT_EQ(text, R"({"host":")" + cloud.host() + R"(","token":")" + token + "\"}");
  // The listing gives a prefix and not the secret, so starts_with is the link between the cached
  // token and the key minted in this run.
  EXPECT_TRUE(!token.empty() && token.starts_with(minted[0])) << token << " " << minted[0];
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token is rejected again and so is the key that would mint the next one: the call ends
  // with the setup error, mints nothing, and the server answers what follows.
  TempDir::Write(cache, stale);
  // Revokes the key the server uses but does so with the workspace's first key, which stays valid.
  // The test needs that one afterwards to count the minted tokens.
  APIReply revoked =
      CallAPI(cloud.port(), cloud.key(), "DELETE", "/api/v1/keys/" + key_id, "", "revoke-mcp-key");
  ASSERT_EQ(revoked.status, 200) << revoked.raw;
  auto again =
      Mcp(dir, args,
          Call(1, "zolmer_list_inboxes") + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  ASSERT_EQ(again.status, 0) << again.err;
  lines = Lines(again.out);
  ASSERT_EQ(lines.size(), 2u) << again.out;
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  auto second = Results(lines[0]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].second);
  EXPECT_EQ(second[0].first,
            "the configured Zolmer key was rejected; run `zolmer login` again with a current key "
            "from the dashboard's Keys page");
  // The one key left is the token minted in the first run. A count of 2 would mean that the
  // revoked key could still mint.
  EXPECT_EQ(McpTokenPrefixes(cloud).size(), 1u);
  // The rejected token was removed and nothing took its place.
  EXPECT_FALSE(std::filesystem::exists(cache));
}

}  // namespace
}  // namespace zolmer::testing
