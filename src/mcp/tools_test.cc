// The tools over a control plane of the test's own: argument decoding, the requests each tool
// makes, the result texts, and the wait loop on a clock the test drives.
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "base/strings.h"
#include "mcp/json_text.h"
#include "mcp/server.h"

namespace zolmer::mcp {
namespace {

using namespace std::chrono_literals;

// A copy of one request, made of owned strings because the arguments arrive as views that need not
// outlive the call.
struct Call {
  std::string kind;  // "API" or "Mail"
  std::string method;
  std::string path;
  // nullopt means the tool passed no body at all, which differs from an empty one; the GET tools
  // are checked for exactly that.
  std::optional<std::string> body;
};

// Answers every call with the next queued answer (or the default one) and records the call.
class FakeControlPlane final : public ControlPlane {
 public:
  // API and Mail share one answer path and differ in the recorded kind, so a test can tell which
  // of the two entry points a tool chose.
  base::Result<std::string> API(const base::Context& ctx, std::string_view method,
                                std::string_view path,
                                const std::optional<std::string>& body) override {
    return Answer(ctx, "API", method, path, body);
  }
  base::Result<std::string> Mail(const base::Context& ctx, std::string_view method,
                                 std::string_view path,
                                 const std::optional<std::string>& body) override {
    return Answer(ctx, "Mail", method, path, body);
  }

  // Requests in the order made. A test that reuses one fake over several cases clears this first,
  // or its count would include the earlier cases.
  std::vector<Call> calls;
  // Taken from the front, one per call, as long as respond is not set; once it runs dry, fallback
  // answers.
  std::deque<base::Result<std::string>> answers;
  // Starts as a successful empty body, which the tools that pass an answer through show as "null".
  // Assigning base::Fail here makes the calls fail instead.
  base::Result<std::string> fallback = std::string();
  // When set, it takes precedence over answers and fallback. It lets an answer depend on the
  // request, on a clock or on how many reads came before.
  std::function<base::Result<std::string>(const Call&)> respond;

 private:
  // Records before answering, so failed calls are counted too and an empty calls list proves that
  // a tool gave up before sending anything.
  base::Result<std::string> Answer(const base::Context&, std::string_view kind,
                                   std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body) {
    calls.push_back({std::string(kind), std::string(method), std::string(path), body});
    // respond gets a reference into calls, so it must not call this fake again or clear the list
    // while it still uses that reference.
    if (respond) return respond(calls.back());
    if (answers.empty()) return fallback;
    // Moved out before the pop, because pop_front destroys the element that front refers to.
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// Goes through the real table, so a test covers the tool's registration together with its handler.
// The name has to be one in the table. The context is a background one; tests that need
// cancellation or a driven clock call WaitForMessage directly.
base::Result<std::string> CallTool(std::string_view tool, FakeControlPlane& api,
                                   std::string_view args) {
  const ToolDef* t = FindTool(tool);
  EXPECT_NE(t, nullptr) << tool;
  return t->handler(base::Context::Background(), api, args);
}

// Numbers in a result take the shortest text that reads back as the same double: plain digits from
// 1e-6 up to just below 1e21, an exponent outside that range. 18446744073709551615 becomes the
// double 2^64, whose shortest digits padded with zeros give 18446744073709552000. CompactJson, by
// contrast, leaves number tokens alone.
TEST(McpNumbersTest, ResultsCarryNumbersAsDoubles) {
  const std::pair<std::string, std::string> cases[] = {
      {"42", "42"},
      {"9007199254740993", "9007199254740992"},  // above 2^53: rounded
      {"18446744073709551615", "18446744073709552000"},
      {"-3.25", "-3.25"},
      {"1.0", "1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789e20", "1.23456789e+28"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-300", "1.5e-300"},
      {"1e-7", "1e-7"},
      {"-2.5e-7", "-2.5e-7"},
      {"5e+22", "5e+22"},
      {"1.5e300", "1.5e+300"},
      {"123.456", "123.456"},
      {"0.00012", "0.00012"},
      {"0.1", "0.1"},
  };
  for (const auto& [in, want] : cases) {
    auto text = AnswerText(in);
    ASSERT_TRUE(text) << in;
    EXPECT_EQ(*text, want) << in;
  }
}

TEST(McpJsonTextTest, IndentedAnswersSortKeysAndEscapeMarkup) {
  auto text = AnswerText(R"({"z":[1,{"b":true,"a":null}],"a":"<x&y>","e":{},"l":[]})");
  ASSERT_TRUE(text);
  // "z" comes first in the input and last in the output, and the nested object is sorted the same
  // way. Empty containers stay on one line, while array elements keep their order.
  EXPECT_EQ(*text,
            "{\n  \"a\": \"\\u003cx\\u0026y\\u003e\",\n  \"e\": {},\n  \"l\": [],\n  \"z\": [\n"
            "    1,\n    {\n      \"a\": null,\n      \"b\": true\n    }\n  ]\n}");
  EXPECT_EQ(*AnswerText(""), "null");
  // An answer of nothing but whitespace counts as empty rather than as broken JSON.
  EXPECT_EQ(*AnswerText(" \n"), "null");
  // Invalid UTF-8 from the control plane is replaced, not fatal.
  auto bad = AnswerText("{\"name\":\"a\xff\xfe z\"}");
  ASSERT_TRUE(bad);
  // The two bad bytes turn into two replacement characters, one for each, and the text around them
  // survives.
  EXPECT_EQ(*bad, "{\n  \"name\": \"a\xEF\xBF\xBD\xEF\xBF\xBD z\"\n}");
  // A truncated answer is an error; the part that could be read is not returned.
  EXPECT_FALSE(AnswerText("{\"cut\": [1, 2"));
}

TEST(McpJsonTextTest, DeepNestingIsRefusedAndTheLimitItselfWorks) {
  // Exactly kMaxJsonDepth arrays inside one another, the innermost one empty: the deepest text
  // that still has to work.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  auto ok = AnswerText(deepest);
  ASSERT_TRUE(ok);
  // Checking the two ends is enough to show the nesting was written out; the full text would be
  // long, as the indentation grows by two spaces a level.
  EXPECT_TRUE(ok->starts_with("[\n  [\n    [")) << ok->substr(0, 20);
  EXPECT_TRUE(ok->ends_with("\n  ]\n]"));
  // One more pair of brackets makes kMaxJsonDepth + 1 levels, the smallest depth that must be
  // refused.
  const std::string deeper = "[" + deepest + "]";
  auto refused = AnswerText(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: exceeded max depth");
}

// Compacting works on the text and not on decoded values: 7.0 stays 7.0 where AnswerText would
// print 7, and a 30-digit number keeps its digits. Whitespace goes only outside strings, so "a b"
// keeps its space. Markup characters and U+2028 come out as escapes.
TEST(McpJsonTextTest, CompactKeepsTokensAndEscapesMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {"7.0", "7.0"},
      {"1e2", "1e2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {" \"a b<&>\" ", "\"a b\\u003c\\u0026\\u003e\""},
      {"{ \"k\" : [ 1 , \"\\\" x\" ] }", "{\"k\":[1,\"\\\" x\"]}"},
      {"\"\xe2\x80\xa8\"", "\"\\u2028\""},
      {"null", "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CompactJson(in), want) << in;
}

// Strings are written by a quick path of their own; it must give the serialiser's exact text.
TEST(McpJsonTextTest, StringsAreWrittenAsTheSerialiserWritesThem) {
  std::string every_ascii;
  // Covers the control characters, the quote, the backslash and DEL along with the printable
  // characters, so each ASCII byte is compared with the serialiser.
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // The non-ASCII cases sit at the edges of a byte scan. U+2028 and U+2029 differ from their
  // neighbour U+2027 in the last byte alone, "cut" ends in the middle of a sequence, and ED A0 80
  // is a surrogate written as UTF-8, which is invalid. The last string needs its explicit length
  // of 10, since a plain literal would end at the NUL.
  const std::string cases[] = {
      "",
      every_ascii,
      "<a href=\"x\">&amp;</a>",
      "\\ and \\\\ and \\u0041",
      "\xe2\x80\xa8 and \xe2\x80\xa9 beside \xe2\x80\xa7 and \xe2\x82\xac",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "cut \xe2\x80",
      "a\xff\xfe<z>",
      "\xed\xa0\x80 surrogate",
      std::string("nul\0inside", 10),
  };
  for (const std::string& c : cases) {
    // The leading bracket shows that AppendJsonString adds to what the buffer holds and does not
    // replace it.
    std::string out = "[";
    AppendJsonString(out, c);
    EXPECT_EQ(out, "[" + base::JsonEncode(base::OrderedJson(c))) << c;
  }

  // StringValue decodes one raw JSON value. nullopt means the value is no string, so an empty
  // string stays distinguishable from a number, null or an array.
  const std::pair<std::string, std::optional<std::string>> values[] = {
      {R"("plain text")", "plain text"},
      {R"("a\u0041\n\"")", "aA\n\""},
      {"\"\xff\"", "\xEF\xBF\xBD"},
      {R"("")", ""},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {"[\"x\"]", std::nullopt},
  };
  for (const auto& [raw, want] : values) EXPECT_EQ(StringValue(raw), want) << raw;
}

// An escaped surrogate without its other half is U+FFFD, as a lenient decoder reads it; pairs and
// escaped backslashes before a "u" stay what they are.
TEST(McpJsonTextTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\" + fffd},
      {"\"\xff\\ud800\"", fffd + fffd},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(StringValue(raw), want) << raw;

  // Keys are decoded, with the replacement applied, while a member's value stays the raw text that
  // was sent. Whoever needs the value decodes it later, for instance with StringValue.
  auto members = ObjectMembers(R"({"k\udbff":"\udfff","n":1})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "k" + fffd);
  EXPECT_EQ((*members)[0].raw, R"("\udfff")");
  // The closing quote is missing here, so tolerance for lone surrogates must not extend to strings
  // that never end.
  EXPECT_FALSE(ParseJson(R"("\ud800)"));  // still refused when broken otherwise
}

// A request holding such an escape is answered, not dropped as unreadable.
TEST(McpServerTest, ARequestWithAnUnpairedSurrogateIsAnswered) {
  FakeControlPlane api;
  api.fallback = std::string(R"({"host":"x"})");
  std::vector<std::string> out, err;
  // The server gets two line sinks, one for replies and one for diagnostics. Collecting both lets
  // the test show that the request was answered and that nothing was reported as unreadable.
  Server server(
      api,
      [&](std::string_view line) -> base::Result<void> {
        out.emplace_back(line);
        return {};
      },
      [&](std::string_view line) -> base::Result<void> {
        err.emplace_back(line);
        return {};
      });
  server.HandleLine(base::Context::Background(),
                    R"({"jsonrpc":"2.0","id":"\ud800","method":"tools/call","params":)"
                    R"({"name":"zolmer_add_domain","arguments":{"host":"a\ud83d","route":"web"}}})"
                    "\n");
  EXPECT_TRUE(err.empty()) << err.front();
  ASSERT_EQ(out.size(), 1u);
  // The id comes back as the raw text the client sent, escape included, so the client can match
  // the reply to its request. Decoding it first would have changed it to U+FFFD.
  EXPECT_TRUE(out[0].starts_with(R"({"jsonrpc":"2.0","id":"\ud800","result":{"content":)"))
      << out[0];
  EXPECT_EQ(out[0].find("isError"), std::string::npos) << out[0];
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(api.calls[0].body, "{\"host\":\"a\xEF\xBF\xBD\",\"route\":\"web\"}");
}

TEST(McpJsonTextTest, MembersKeepOrderRawTextAndLastMatchWins) {
  auto m = ObjectMembers(R"({"ID": 1, "x": {"y": [1, 2]}, "id": "two", "\u0069d": 3.50})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[1].raw, R"({"y": [1, 2]})");
  // The last match wins even though its name was written with an escape, and the value is returned
  // as raw text, so 3.50 keeps its final zero.
  EXPECT_EQ(FindMember(*m, "id"), "3.50");
  EXPECT_EQ(FindMember(*m, "nope"), std::nullopt);
  // The whole text has to be one object: another type at the top, or anything but whitespace after
  // the closing brace, is refused.
  EXPECT_FALSE(ObjectMembers("[1]"));
  EXPECT_FALSE(ObjectMembers("{\"a\":1} x"));
  EXPECT_FALSE(ObjectMembers("\"text\""));
}

TEST(McpToolTableTest, SixteenToolsWithCompleteSchemas) {
  const auto& table = ToolTable();
  ASSERT_EQ(table.size(), 16u);
  for (const auto& t : table) {
    // Three members, and the three checks that follow name them, so a schema with an extra member
    // fails here.
    EXPECT_EQ(t.input_schema.size(), 3u) << t.name;
    EXPECT_EQ(t.input_schema["type"], "object") << t.name;
    EXPECT_TRUE(t.input_schema["properties"].is_object()) << t.name;
    EXPECT_TRUE(t.input_schema["required"].is_array()) << t.name;
    // A required argument without an entry under properties could not be filled in by a client
    // reading the schema.
    for (const auto& r : t.input_schema["required"])
      EXPECT_TRUE(t.input_schema["properties"].contains(r.get<std::string>())) << t.name;
    EXPECT_FALSE(t.description.empty());
  }
  EXPECT_EQ(FindTool("zolmer_set_policy")->input_schema["required"],
            base::Json::parse(R"(["route","policy"])"));
  // Tool names match exactly, although the names of their arguments match ignoring case.
  EXPECT_EQ(FindTool("Zolmer_account"), nullptr);
}

TEST(McpDecodeTest, ArgumentsDecodeLenientlyOrFailWithTheirReason) {
  // error is compared as a prefix, because the parser's own reason follows it in the case of the
  // cut-off "{".
  struct Case {
    std::string args;
    std::string label;
    std::string error;  // empty: success
  };
  // Both no arguments and null succeed with the field left as it was, and so does a null member. A
  // value of the wrong type names the field and both types, while a top level that is no object
  // names the whole argument value.
  const Case cases[] = {
      {"", "", ""},
      {"null", "", ""},
      {R"({"LABEL":"ci","other":1})", "ci", ""},
      {R"({"label":null})", "", ""},
      {R"({"label":5})", "",
       "could not read the tool arguments: json: cannot unmarshal number into field "
       "arguments.label of type string"},
      {R"("text")", "",
       "could not read the tool arguments: json: cannot unmarshal string into value of type "
       "mcp.arguments"},
      {"[1]", "",
       "could not read the tool arguments: json: cannot unmarshal array into value of type "
       "mcp.arguments"},
      {"{", "", "could not read the tool arguments: json: "},
  };
  for (const auto& c : cases) {
    std::string label;
    // Binds a single field, so "other" in the third case is an unknown member and has to be
    // ignored.
    auto d = Decode(c.args, [&](base::JsonFields& f) { f.String("label", label); });
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.args;
      EXPECT_EQ(label, c.label) << c.args;
    } else {
      ASSERT_FALSE(d) << c.args;
      EXPECT_TRUE(d.error().message().starts_with(c.error)) << d.error().message();
    }
  }
}

// These tools take no arguments and do not decode them, so a bare string or an array is no error
// here, though zolmer_revoke_key refuses both.
TEST(McpWorkspaceToolsTest, ReadToolsIgnoreTheirArgumentsAndPassTheAnswerThrough) {
  FakeControlPlane api;
  api.fallback = std::string(R"({"count":9007199254740993,"b":"x"})");
  for (const char* args : {"", "\"a string\"", "[1,2]", "{\"x\":1}"}) {
    auto text = CallTool("zolmer_usage", api, args);
    ASSERT_TRUE(text) << args;
    // The count in the answer is 2^53 + 1, which no double can hold, so the result shows 2^53; the
    // members are sorted as well.
    EXPECT_EQ(*text, "{\n  \"b\": \"x\",\n  \"count\": 9007199254740992\n}");
  }
  const std::pair<std::string, std::string> paths[] = {
      {"zolmer_list_tunnels", "/api/v1/tunnels"}, {"zolmer_account", "/api/v1/account"},
      {"zolmer_usage", "/api/v1/usage"},          {"zolmer_list_keys", "/api/v1/keys"},
      {"zolmer_list_domains", "/api/v1/domains"}, {"zolmer_list_policies", "/api/v1/policies"}};
  for (const auto& [tool, path] : paths) {
    // Cleared so that the size of 1 below belongs to this tool alone.
    api.calls.clear();
    ASSERT_TRUE(CallTool(tool, api, ""));
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].kind, "API");
    EXPECT_EQ(api.calls[0].method, "GET");
    EXPECT_EQ(api.calls[0].path, path);
    EXPECT_EQ(api.calls[0].body, std::nullopt);
  }
  api.fallback = std::string();
  EXPECT_EQ(*CallTool("zolmer_list_tunnels", api, ""), "null");
  // A control-plane error reaches the caller with its message unchanged and without the prefix
  // used for argument errors.
  api.fallback = base::Fail("the control plane returned HTTP 503");
  auto failed = CallTool("zolmer_account", api, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the control plane returned HTTP 503");
}

// The caller passes a list of scopes, but the request carries one word for the whole list.
// api:read alone becomes readonly, adding tunnels:publish gives publish, and the full list of ten
// gives agent. An absent or empty list leaves the scope member out, whereas label is sent even
// when empty.
TEST(McpWorkspaceToolsTest, CreateKeySendsOneScopeWord) {
  const std::string every =
      R"(["mail:write","api:read","tunnels:publish","provisioning:write","keys:write",)"
      R"("domains:write","policies:write","automation:write","webhooks:write","mail:read"])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"label":"ci"})", R"({"label":"ci"})"},
      {R"({"label":"ci","scopes":[]})", R"({"label":"ci"})"},
      {R"({"scopes":["api:read"]})", R"({"label":"","scope":"readonly"})"},
      {R"({"label":"x","scopes":["api:read","tunnels:publish"]})",
       R"({"label":"x","scope":"publish"})"},
      {R"({"label":"x","scopes":)" + every + "}", R"({"label":"x","scope":"agent"})"},
      {"", R"({"label":""})"},
  };
  for (const auto& [args, body] : cases) {
    FakeControlPlane api;
    api.fallback = std::string(R"({"id":"k1","secret":"zk_secret"})");
    auto text = CallTool("zolmer_create_key", api, args);
    ASSERT_TRUE(text) << args;
    EXPECT_EQ(*text, "{\n  \"id\": \"k1\",\n  \"secret\": \"zk_secret\"\n}");
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].method, "POST");
    EXPECT_EQ(api.calls[0].path, "/api/v1/keys");
    EXPECT_EQ(api.calls[0].body, body) << args;
  }
  FakeControlPlane api;
  // AnswerText alone would print an array, but this tool expects an object and fails otherwise.
  // The error concerns the answer, so it lacks the prefix for tool arguments, and the request has
  // already been sent by then.
  api.fallback = std::string("[1]");
  auto not_object = CallTool("zolmer_create_key", api, R"({"label":"x"})");
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().message().starts_with("json: cannot unmarshal array"));
}

TEST(McpWorkspaceToolsTest, DeletionsEscapeTheIdAndEchoItUnescaped) {
  struct Case {
    std::string tool, args, path, text;
  };
  const Case cases[] = {
      {"zolmer_revoke_key", R"({"key_id":"a/b c;d"})", "/api/v1/keys/a%2Fb%20c%3Bd",
       "{\n  \"id\": \"a/b c;d\",\n  \"revoked\": true\n}"},
      {"zolmer_revoke_key", "", "/api/v1/keys/", "{\n  \"id\": \"\",\n  \"revoked\": true\n}"},
      {"zolmer_remove_domain", R"({"domain_id":"d-1$&+:=@~"})", "/api/v1/domains/d-1$&+:=@~",
       "{\n  \"id\": \"d-1$\\u0026+:=@~\",\n  \"removed\": true\n}"},
      {"zolmer_delete_inbox", R"({"inbox_id":"x/y"})", "/api/v1/mailboxes/x%2Fy",
       "{\n  \"deleted\": true,\n  \"id\": \"x/y\"\n}"},
  };
  for (const auto& c : cases) {
    FakeControlPlane api;
    // Not JSON at all, so a success proves that the result is built from the id and the fact that
    // the call succeeded.
    api.fallback = std::string("this answer is not read");
    auto text = CallTool(c.tool, api, c.args);
    ASSERT_TRUE(text) << c.tool << c.args;
    EXPECT_EQ(*text, c.text);
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].method, "DELETE");
    EXPECT_EQ(api.calls[0].path, c.path);
    // Inboxes belong to the mail side, so their deletion goes through Mail while keys and domains
    // go through API.
    EXPECT_EQ(api.calls[0].kind, c.tool == "zolmer_delete_inbox" ? "Mail" : "API");
  }
  // Arguments that are no object do not decode for a tool that reads them.
  for (const char* args : {"\"k1\"", "[\"k1\"]"}) {
    FakeControlPlane api;
    auto failed = CallTool("zolmer_revoke_key", api, args);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("could not read the tool arguments: "));
    // Decoding comes before the request, so unreadable arguments cannot delete anything.
    EXPECT_TRUE(api.calls.empty());
  }
}

TEST(McpWorkspaceToolsTest, SetPolicySendsThePolicyAsWritten) {
  // The policy is forwarded from its raw text: 1.50, the 23-digit number and the order z, a, n
  // would not survive a trip through doubles and sorted keys. Whitespace is dropped and markup is
  // escaped, which does not change the value. The member name matches ignoring case, and unknown
  // members stay out of the body.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"route":"web","policy":{"z":1.50, "a": [ "<b>" ],"n":12345678901234567890123}})",
       R"({"z":1.50,"a":["\u003cb\u003e"],"n":12345678901234567890123})"},
      {R"({"route":"web","policy":null})", "null"},
      {R"({"route":"web","Policy":[1],"_comment":5})", "[1]"},
  };
  for (const auto& [args, body] : cases) {
    FakeControlPlane api;
    api.fallback = std::string(R"({"route":"web"})");
    auto text = CallTool("zolmer_set_policy", api, args);
    ASSERT_TRUE(text) << args << (text ? "" : text.error().message());
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].method, "PUT");
    EXPECT_EQ(api.calls[0].path, "/api/v1/policies/web");
    EXPECT_EQ(api.calls[0].body, body);
  }
  FakeControlPlane api;
  // A missing policy is refused, while an explicit null above is sent as the policy. The two must
  // stay distinct, so the check looks for the member and not for its value.
  for (const char* args : {R"({"route":"web"})", ""}) {
    auto absent = CallTool("zolmer_set_policy", api, args);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(),
              "policy is required; read zolmer_list_policies to see the expected shape");
  }
  EXPECT_TRUE(api.calls.empty());
  api.fallback = std::string();
  EXPECT_EQ(*CallTool("zolmer_set_policy", api, R"({"route":"a/b","policy":{}})"), "null");
  // The route is one path segment, so its slash is escaped just as an id's is.
  EXPECT_EQ(api.calls.back().path, "/api/v1/policies/a%2Fb");
}

TEST(McpWorkspaceToolsTest, AddDomainSendsBothMembers) {
  FakeControlPlane api;
  api.fallback = std::string(R"({"record":{"type":"CNAME"}})");
  auto text = CallTool("zolmer_add_domain", api, R"({"host":"app.example.com"})");
  ASSERT_TRUE(text);
  // A route left out is sent as an empty string instead of being dropped from the body.
  EXPECT_EQ(api.calls[0].body, R"({"host":"app.example.com","route":""})");
  EXPECT_EQ(*text, "{\n  \"record\": {\n    \"type\": \"CNAME\"\n  }\n}");
}

TEST(McpMailToolsTest, CreateInboxBodyAndResult) {
  struct Case {
    std::string args, body;
  };
  // A lifetime that is absent or 0 becomes 3600 seconds, and other integers go out as given.
  // localPart appears only when the caller supplied one, with its spaces kept.
  const Case cases[] = {
      {"", R"({"lifetimeSeconds":3600,"visibility":"private"})"},
      {R"({"lifetime_seconds":0})", R"({"lifetimeSeconds":3600,"visibility":"private"})"},
      {R"({"lifetime_seconds":60,"local_part":" me "})",
       R"({"lifetimeSeconds":60,"localPart":" me ","visibility":"private"})"},
      {R"({"lifetime_seconds":-5})", R"({"lifetimeSeconds":-5,"visibility":"private"})"},
  };
  for (const auto& c : cases) {
    FakeControlPlane api;
    api.fallback = std::string(
        R"({"id":"mb1","address":"a@mail.test","extra":1,"expiresAt":"2026-01-01T00:00:00Z"})");
    auto text = CallTool("zolmer_create_inbox", api, c.args);
    ASSERT_TRUE(text) << c.args;
    EXPECT_EQ(api.calls[0].kind, "Mail");
    EXPECT_EQ(api.calls[0].path, "/api/v1/mailboxes");
    EXPECT_EQ(api.calls[0].body, c.body);
    // The result picks three members of the answer and adds the hint for the next call, so "extra"
    // is gone.
    EXPECT_EQ(*text,
              "{\n  \"address\": \"a@mail.test\",\n  \"expiresAt\": \"2026-01-01T00:00:00Z\",\n"
              "  \"id\": \"mb1\",\n  \"next\": \"Use this address, then call "
              "zolmer_wait_for_message with this id.\"\n}");
  }
  FakeControlPlane api;
  api.fallback = std::string(R"({"id":"mb1"})");
  // Members the answer lacks are written as null, so the result has the same four members whatever
  // came back.
  EXPECT_EQ(*CallTool("zolmer_create_inbox", api, ""),
            "{\n  \"address\": null,\n  \"expiresAt\": null,\n  \"id\": \"mb1\",\n  \"next\": "
            "\"Use this address, then call zolmer_wait_for_message with this id.\"\n}");
  // The lifetime is an integer field: 2.5 is an argument error and is not rounded.
  auto fraction = CallTool("zolmer_create_inbox", api, R"({"lifetime_seconds":2.5})");
  ASSERT_FALSE(fraction);
  EXPECT_TRUE(fraction.error().message().starts_with("could not read the tool arguments: "));
}

// Builds the control plane's inbox answer. messages is raw JSON placed beside the mailbox object,
// not inside it. An empty string leaves the member out, which is a different case from "[]".
std::string Mailbox(const std::string& messages) {
  return R"({"mailbox":{"id":"mb1","address":"a@mail.test","expiresAt":"2026-09-01T00:00:00Z",)"
         R"("workspace":"w"})" +
         (messages.empty() ? std::string() : ",\"messages\":" + messages) + "}";
}

TEST(McpMailToolsTest, ReadInboxSortsNewestFirstAndKeepsItsMemberOrder) {
  FakeControlPlane api;
  api.fallback =
      Mailbox(R"([{"n":1,"receivedAt":"2026-08-26T10:00:00Z"},{"n":2},)"
              R"({"n":3,"receivedAt":"2026-08-26T10:00:01.5Z"},{"n":4,"receivedAt":"not a time"},)"
              R"({"n":5,"receivedAt":"2026-08-26T10:00:00Z"},{"n":6,"receivedAt":7}])");
  auto text = CallTool("zolmer_read_inbox", api, R"({"inbox_id":"mb1"})");
  ASSERT_TRUE(text);
  std::vector<int> order;
  auto parsed = base::JsonParse(*text);
  ASSERT_TRUE(parsed);
  for (const auto& m : (*parsed)["messages"]) order.push_back(m["n"].get<int>());
  // Message 3 is the newest. Messages 1 and 5 share a time and keep their given order, so the sort
  // has to be stable. 2, 4 and 6 have a missing, unreadable or non-string time, count as the zero
  // time and therefore come last, again in their given order.
  EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4, 6}));
  // The text keeps id first, so it cannot come from the key-sorting path the other results use.
  EXPECT_TRUE(
      text->starts_with("{\n  \"id\": \"mb1\",\n  \"address\": \"a@mail.test\",\n  \"expiresAt\": "
                        "\"2026-09-01T00:00:00Z\",\n  \"messages\": [\n    {\n      \"n\": 3,"));

  // An answer without a message list reads as null and an empty list as [], so the caller can tell
  // the two apart.
  api.fallback = Mailbox("");
  EXPECT_EQ(*CallTool("zolmer_read_inbox", api, R"({"inbox_id":"mb1"})"),
            "{\n  \"id\": \"mb1\",\n  \"address\": \"a@mail.test\",\n  \"expiresAt\": "
            "\"2026-09-01T00:00:00Z\",\n  \"messages\": null\n}");
  api.fallback = Mailbox("[]");
  EXPECT_TRUE(CallTool("zolmer_read_inbox", api, R"({"inbox_id":"mb1"})")
                  ->ends_with("\"messages\": []\n}"));

  api.calls.clear();
  // A blank id is refused before any request; sent on, it would leave the path without an inbox.
  for (const char* args : {"", R"({"inbox_id":"  "})"}) {
    auto empty = CallTool("zolmer_read_inbox", api, args);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "inbox_id is required; create one with zolmer_create_inbox");
  }
  EXPECT_TRUE(api.calls.empty());
  // A 404 is replaced by advice the caller can act on, with the id quoted and its own quote
  // escaped. Other statuses, like the 500 below, keep their message.
  api.fallback = base::Fail(ApiError(404, "temporary mail: not found (request r1)"));
  auto gone = CallTool("zolmer_read_inbox", api, R"({"inbox_id":"a\"b"})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "no inbox \"a\\\"b\" \u2014 it may have expired or been deleted; create a new one "
            "with zolmer_create_inbox");
  api.fallback = base::Fail(ApiError(500, "boom"));
  EXPECT_EQ(CallTool("zolmer_read_inbox", api, R"({"inbox_id":"x"})").error().message(), "boom");
}

TEST(McpMailToolsTest, PickMessageFilters) {
  // Already newest first, as PickMessage requires: it takes the first match and does not sort.
  auto list = base::Json::parse(
      R"([{"id":"new","subject":"Welcome aboard","receivedAt":"2026-08-26T10:00:05Z"},
          {"id":"mid","subject":"Your CODE is 1","receivedAt":"2026-08-26T10:00:00Z"},
          {"id":"nosubject","receivedAt":"2026-08-26T09:00:00Z"},
          {"id":"undated","subject":"code"}])");
  std::vector<base::Json> messages(list.begin(), list.end());
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  struct Case {
    base::Time after;
    std::string subject;
    std::string want;  // empty: none
  };
  // The subject is trimmed before comparing, so "  CODE  " finds "Your CODE is 1", and the undated
  // message with the subject "code" loses because it stands later. The bound is strict: with after
  // equal to the time of "mid", that message is out, and one second earlier it is in.
  const Case cases[] = {
      {base::Time(), "", "new"},
      {base::Time(), "  CODE  ", "mid"},
      {at("2026-08-26T10:00:00Z"), "code", ""},  // equal times do not count
      {at("2026-08-26T09:59:59Z"), "code", "mid"},
      {at("2026-08-26T10:00:05Z"), "", ""},
      {base::Time(), "nothing like it", ""},
      {at("2000-01-01T00:00:00Z"), "", "new"},
  };
  for (const auto& c : cases) {
    // The result points into messages, so the vector must outlive its use.
    const base::Json* m = PickMessage(messages, c.after, c.subject);
    EXPECT_EQ(m == nullptr ? "" : (*m)["id"].get<std::string>(), c.want) << c.subject;
  }
  // The undated message is found only without a lower bound.
  std::vector<base::Json> undated{messages[3]};
  // Without a readable time the message counts as the zero time, which is not later than any real
  // bound; a zero after switches the check off, so it matches there.
  EXPECT_NE(PickMessage(undated, base::Time(), "code"), nullptr);
  EXPECT_EQ(PickMessage(undated, at("2000-01-01T00:00:00Z"), ""), nullptr);
}

// A clock that moves only when the wait sleeps.
class FakeClock final : public WaitClock {
 public:
  // The starting point is arbitrary; the wait depends on differences between readings.
  std::chrono::steady_clock::time_point Now() override { return start_ + elapsed; }
  // Time moves first, then the hook runs, then the context is checked. A hook that cancels
  // therefore makes this same sleep fail, as a cancellation during a real sleep would.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) override {
    elapsed += d;
    if (on_sleep) on_sleep();
    if (auto err = ctx.Err()) return base::Fail(*err);
    return {};
  }
  // The polling steps are multiples of half a second, which doubles hold exactly, so tests may
  // compare the result with ==.
  double Seconds() const { return std::chrono::duration<double>(elapsed).count(); }
  base::Duration elapsed{};
  // Runs inside a sleep, after the time has moved; may be left empty.
  std::function<void()> on_sleep;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST(McpWaitTest, PollsWithAWideningIntervalUntilTheDeadline) {
  FakeControlPlane api;
  FakeClock clock;
  std::vector<double> reads;
  api.respond = [&](const Call& c) -> base::Result<std::string> {
    EXPECT_EQ(c.path, "/api/v1/mailboxes/mb1");
    // Notes the fake time of each read, which makes the whole polling schedule visible.
    reads.push_back(clock.Seconds());
    return Mailbox("[]");
  };
  auto r = WaitForMessage(base::Context::Background(), api, R"({"inbox_id":"mb1"})", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no matching message arrived at a@mail.test within 1m30s. The inbox is still live "
            "\u2014 check that the sender actually sent it, then call this tool again with a "
            "longer timeout_seconds");
  // The first read happens at once. The pauses then grow by half a second from 1.5 to 5 seconds
  // and stay there: 0, 1.5, 3.5, 6 and so on up to 26, then 31 to 86 in steps of 5. The last pause
  // is cut from 5 to 4 seconds so that a final read falls exactly on the 90-second deadline.
  std::vector<double> want = {0, 1.5, 3.5, 6, 9, 12.5, 16.5, 21, 26};
  for (double t = 31; t <= 86; t += 5) want.push_back(t);
  want.push_back(90);
  EXPECT_EQ(reads, want);
}

TEST(McpWaitTest, TimeoutArgument) {
  struct Case {
    std::string timeout;  // the member's JSON, empty for absent
    double last_read;
    std::string text;
  };
  // Absent, zero and negative values take the default of 90 seconds, and 1000 is capped at 300.
  // With 1 the first pause of 1.5 seconds is cut to 1, so the last read still falls on the
  // deadline; with 45 the reads go 36, 41, 45.
  const Case cases[] = {
      {"", 90, "1m30s"},     {"0", 90, "1m30s"}, {"-4", 90, "1m30s"},
      {"1000", 300, "5m0s"}, {"1", 1, "1s"},     {"45", 45, "45s"},
  };
  for (const auto& c : cases) {
    FakeControlPlane api;
    FakeClock clock;
    double last = -1;
    api.respond = [&](const Call&) -> base::Result<std::string> {
      last = clock.Seconds();
      // An answer without a message list counts as no mail yet, and the wait goes on.
      return Mailbox("");
    };
    const std::string args = c.timeout.empty()
                                 ? R"({"inbox_id":"mb1"})"
                                 : R"({"inbox_id":"mb1","timeout_seconds":)" + c.timeout + "}";
    auto r = WaitForMessage(base::Context::Background(), api, args, clock);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" within " + c.text + ". "), std::string::npos)
        << r.error().message();
    EXPECT_EQ(last, c.last_read) << c.timeout;
  }
  FakeControlPlane api;
  FakeClock clock;
  // A fraction or a number written as a string is an argument error and does not fall back to the
  // default.
  for (const char* args : {R"({"inbox_id":"mb1","timeout_seconds":2.5})",
                           R"({"inbox_id":"mb1","timeout_seconds":"30"})"}) {
    auto r = WaitForMessage(base::Context::Background(), api, args, clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not read the tool arguments: ")) << args;
  }
  EXPECT_TRUE(api.calls.empty());
}

TEST(McpWaitTest, ReturnsTheMatchingMessageWhenItArrives) {
  FakeControlPlane api;
  FakeClock clock;
  const std::string old_mail =
      R"({"id":"old","subject":"Welcome","receivedAt":"2026-08-26T10:00:00Z"})";
  const std::string code_mail =
      R"({"id":"m2","subject":"Verify","receivedAt":"2026-08-26T10:00:30Z","code":"482913",)"
      R"("links":["https://app.example/v?t=1&u=2"]})";
  api.respond = [&](const Call&) -> base::Result<std::string> {
    // The new mail appears at second 6, which is one of the polling times, and is listed last, so
    // the wait has to order the messages itself.
    return Mailbox(clock.Seconds() < 6 ? "[" + old_mail + "]"
                                       : "[" + old_mail + "," + code_mail + "]");
  };
  auto r = WaitForMessage(base::Context::Background(), api,
                          R"({"inbox_id":"mb1","after":"2026-08-26T10:00:00Z"})", clock);
  ASSERT_TRUE(r) << r.error().message();
  // Reads at 0, 1.5 and 3.5 saw just the old mail. Its time equals after, and the bound is strict,
  // so it did not end the wait.
  EXPECT_EQ(clock.Seconds(), 6);
  EXPECT_EQ(*r,
            "{\n  \"address\": \"a@mail.test\",\n  \"message\": {\n    \"code\": \"482913\",\n"
            "    \"id\": \"m2\",\n    \"links\": [\n      "
            "\"https://app.example/v?t=1\\u0026u=2\"\n    ],\n    \"receivedAt\": "
            "\"2026-08-26T10:00:30Z\",\n    \"subject\": \"Verify\"\n  }\n}");

  // A message already there comes back on the first read; a subject filter picks among them.
  FakeClock clock2;
  api.respond = [&](const Call&) -> base::Result<std::string> {
    return Mailbox("[" + old_mail + "," + code_mail + "]");
  };
  auto first = WaitForMessage(base::Context::Background(), api,
                              R"({"inbox_id":"mb1","subject_contains":" WELCOME "})", clock2);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"id\": \"old\""), std::string::npos);
  // No sleep took place, so the match came from the read made before the first pause.
  EXPECT_EQ(clock2.Seconds(), 0);
  // A blank after sets no lower bound, so the newest message is returned.
  auto blank_after = WaitForMessage(base::Context::Background(), api,
                                    R"({"inbox_id":"mb1","after":"   "})", clock2);
  ASSERT_TRUE(blank_after);
  EXPECT_NE(blank_after->find("\"id\": \"m2\""), std::string::npos);
}

TEST(McpWaitTest, RefusalsAndEndsOtherThanTheTimeout) {
  FakeControlPlane api;
  FakeClock clock;
  // A blank value is accepted, but a timestamp is not trimmed: the leading space makes it invalid,
  // and the wait ends before its first read.
  auto lead = WaitForMessage(base::Context::Background(), api,
                             R"({"inbox_id":"mb1","after":" 2026-08-26T10:00:00Z"})", clock);
  ASSERT_FALSE(lead);
  EXPECT_TRUE(lead.error().message().starts_with(
      "after must be an RFC3339 timestamp like 2026-08-26T10:00:00Z: "))
      << lead.error().message();
  auto empty = WaitForMessage(base::Context::Background(), api, R"({"inbox_id":" "})", clock);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "inbox_id is required; create one with zolmer_create_inbox");
  EXPECT_TRUE(api.calls.empty());

  // The inbox goes away during the wait: the next read ends it.
  int reads = 0;
  api.respond = [&](const Call&) -> base::Result<std::string> {
    // Two reads find an empty inbox and the third gets a 404. The wait must stop there with the
    // same advice zolmer_read_inbox gives, not poll on until the deadline.
    if (++reads < 3) return Mailbox("[]");
    return base::Fail(ApiError(404, "temporary mail: not found"));
  };
  auto gone = WaitForMessage(base::Context::Background(), api, R"({"inbox_id":"mb1"})", clock);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("no inbox \"mb1\" \u2014 it may have expired"));
  EXPECT_EQ(reads, 3);

  // Cancellation during the sleep ends the wait with the context's own error.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  FakeClock clock3;
  // Cancels during the first sleep, after a read that found nothing.
  clock3.on_sleep = cancel;
  api.respond = [&](const Call&) -> base::Result<std::string> { return Mailbox("[]"); };
  auto cancelled = WaitForMessage(ctx, api, R"({"inbox_id":"mb1"})", clock3);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

TEST(McpWaitTest, TheRealClockSleepEndsOnCancellation) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancels from another thread while the main one is blocked in the sleep; the lambda holds its
  // own copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto slept = RealClock().Sleep(ctx, 30s);
  // Joined before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "context canceled");
  // The bound lies well above the 50 ms until cancellation, to allow for a slow machine, and below
  // the 30 s that a sleep deaf to cancellation would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(RealClock().Sleep(base::Context::Background(), 1ms));
}

// The control plane decides how deep its answers nest, up to the reader's limit; the mail tools
// hand such answers back whole instead of overflowing the stack on the way.
TEST(McpMailToolsTest, AnswersNestedToTheReadersLimitComeBackWhole) {
  // The answer object, its list of messages and a message hold the value, so it may nest this
  // deep.
  const int depth = kMaxJsonDepth - 3;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string mailbox = Mailbox(R"([{"n":)" + deep + "}]");
  // Here only the answer object encloses the value, so it may nest two levels deeper than a value
  // inside a message.
  const std::string id = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  struct Case {
    std::string tool, args, answer;
    std::ptrdiff_t brackets;  // "[" in the result: the deep value's, and the list of messages
  } cases[] = {
      {"zolmer_read_inbox", R"({"inbox_id":"mb1"})", mailbox, depth + 1},
      {"zolmer_wait_for_message", R"({"inbox_id":"mb1"})", mailbox, depth},
      {"zolmer_create_inbox", "", R"({"id":)" + id + "}", kMaxJsonDepth - 1},
  };
  for (const auto& c : cases) {
    FakeControlPlane api;
    api.fallback = c.answer;
    FakeClock clock;
    auto text = c.tool == "zolmer_wait_for_message"
                    ? WaitForMessage(base::Context::Background(), api, c.args, clock)
                    : CallTool(c.tool, api, c.args);
    ASSERT_TRUE(text) << c.tool << ": " << text.error().message();
    // Counting the opening brackets shows that no level was lost, without building the huge
    // indented text to compare with.
    EXPECT_EQ(std::count(text->begin(), text->end(), '['), c.brackets) << c.tool;
  }
}

}  // namespace
}  // namespace zolmer::mcp
