// The control-plane client against a local HTTP peer whose answers the test forces: base URLs,
// headers, error texts, the answer cap, and the mail token's minting, cache and renewal.
#include "mcp/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::mcp {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;
using namespace std::chrono_literals;

// A fresh temporary directory for one test, deleted with its contents at the end.
class Dir {
 public:
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "mcp-client-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the local string that it may change.
    path_ = ::mkdtemp(t.data());
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the next step reads it. Earlier contents are replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the environment of one test to itself.
class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values set in the shell that runs the tests would otherwise win over the configuration files
    // written here.
    for (const char* name : {"ZOLMER_API_URL", "ZOLMER_TOKEN", "ZOLMER_MAIL_TOKEN"}) {
      ::unsetenv(name);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
  // Runs after a failed ASSERT as well, so a variable set by one test does not reach the next.
  void TearDown() override {
    for (const char* name : {"ZOLMER_API_URL", "ZOLMER_TOKEN", "ZOLMER_MAIL_TOKEN"}) {
      ::unsetenv(name);
    }
  }
  // Most tests never create conf/config.json, so this also relies on a missing configuration not
  // being an error when URL and key are given.
  std::unique_ptr<Client> Make(const std::string& url, const std::string& token = "wk_key") {
    auto c = NewClient(url, token, dir_ / "conf/config.json");
    EXPECT_TRUE(c) << c.error().message();
    // Null after a failure, which the EXPECT above has already recorded.
    return c ? std::move(*c) : nullptr;
  }
  Dir dir_;
};

TEST(McpRelayURLTest, ControlURLFromRelay) {
  // The pairs cover ports kept and paths dropped, schemes other than ws and http turning into
  // https, and four inputs that give "": empty, without a scheme, without a host, and with an
  // unclosed bracket.
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com:443", "https://relay.example.com:443"},
      {"ws://relay.example.com:8080/tunnel/path", "http://relay.example.com:8080"},
      {"http://h:1", "http://h:1"},
      {"tls://h:7443", "https://h:7443"},
      {"https://h", "https://h"},
      {"quic://h", "https://h"},
      {"WS://h:1", "http://h:1"},  // the parser lower-cases the scheme
      {"", ""},
      {"relay.example.com:443", ""},
      {"wss://", ""},
      {"ws://[::1", ""},
  };
  for (const auto& [relay, want] : cases) EXPECT_EQ(ControlURLFromRelay(relay), want) << relay;
}

TEST(McpApiErrorTest, TextsOfErrorAnswers) {
  struct Case {
    int status;
    std::string body, text;
  };
  // In the first case "error" is a string rather than an object, so the body is shown whole,
  // without its line end. The fourth has all fields at once: detail wins, and the request id still
  // comes from the inner object. Empty and blank bodies fall back to the status text.
  const Case cases[] = {
      {401, "{\"error\":\"invalid API key\"}\n", "{\"error\":\"invalid API key\"}"},
      {404, R"({"error":{"code":"not_found","message":"no such tunnel","requestId":"req-7"}})",
       "no such tunnel (request req-7)"},
      {409, R"({"error":{"message":"taken"}})", "taken"},
      {400, R"({"detail":"bad label","title":"Bad","error":{"message":"m","requestId":"r"}})",
       "bad label (request r)"},
      {400, R"({"title":"Bad request"})", "Bad request"},
      {503, "", "the control plane returned HTTP 503"},
      {502, "  \n", "the control plane returned HTTP 502"},
      {500, "<html>oops</html>", "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    // The same two steps as in Client::Do for an answer of status 400 or more.
    const base::Error e = ApiError(c.status, ApiErrorText(c.body));
    EXPECT_EQ(e.message(), c.text) << c.body;
    EXPECT_EQ(ApiStatus(e), c.status);
    // A prefix put before the text must not hide the status, as Mail and MailSetupError both
    // decide by it.
    EXPECT_EQ(ApiStatus(base::Error::Prefix("wrapped", e)), c.status);
  }
  // An error that never came from an answer has no status.
  EXPECT_EQ(ApiStatus(base::Error::New("plain")), 0);
}

TEST(McpApiErrorTest, MailSetupErrors) {
  // For 401, 402 and 403 the control plane's own text, here "x", gives way to advice. Other
  // statuses keep theirs after a prefix.
  EXPECT_EQ(MailSetupError(ApiError(401, "x")).message(),
            "the configured Zolmer key was rejected; run `zolmer login` again with a current key "
            "from the dashboard's Keys page");
  EXPECT_EQ(MailSetupError(ApiError(402, "x")).message(),
            "temporary mail is not included in this workspace's plan");
  EXPECT_TRUE(MailSetupError(ApiError(403, "x"))
                  .message()
                  .starts_with("the configured Zolmer key cannot create service accounts."));
  EXPECT_EQ(MailSetupError(ApiError(500, "boom")).message(),
            "could not set up temporary-mail access: boom");
}

TEST_F(McpClientTest, BaseURLAndRefusals) {
  // Just one trailing slash goes, so "base//" keeps one. Query and fragment vanish, and the scheme
  // is lower-cased by the parser.
  const std::pair<std::string, std::string> usable[] = {
      {"https://cp.example.com/base/", "https://cp.example.com/base"},
      {"https://cp.example.com/base//", "https://cp.example.com/base/"},
      {"http://127.0.0.1:9/x?q=1#frag", "http://127.0.0.1:9/x"},
      {"HTTPS://cp.example.com", "https://cp.example.com"},
  };
  for (const auto& [url, base] : usable) {
    auto c = Make(url);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url(), base) << url;
    // The cache path follows the configuration file and is the same for all these URLs.
    EXPECT_EQ(c->cache_path(), dir_ / "conf/mcp-agent.json");
  }
  // In turn: a scheme that is not HTTP, no scheme, no host, a path but no host, and a bracket left
  // open.
  for (const std::string url :
       {"ftp://cp.example.com", "cp.example.com:443", "https://", "https:///path", "http://[::1"}) {
    auto c = NewClient(url, "k", dir_ / "conf/config.json");
    ASSERT_FALSE(c) << url;
    // The message quotes the URL as it was given, before any tidying.
    EXPECT_EQ(c.error().message(),
              "\"" + url +
                  "\" is not a usable control-plane URL; expected something like "
                  "https://zolmer.example.com");
  }
}

TEST_F(McpClientTest, SettingsComeFromFlagThenEnvironmentThenConfig) {
  std::filesystem::create_directories(dir_ / "conf");
  WriteFile(dir_ / "conf/config.json",
            R"({"relay":"wss://relay.example.com:443","token":"from-config"})");
  // Both flags are empty and SetUp cleared the environment, which leaves the file. Its relay URL
  // is turned into an https one.
  auto from_config = Make("", "");
  ASSERT_TRUE(from_config);
  EXPECT_EQ(from_config->base_url(), "https://relay.example.com:443");

  ::setenv("ZOLMER_API_URL", "http://env.example:81", 1);
  // The key still comes from the file, since ZOLMER_TOKEN is not set: the two settings are looked
  // up one by one.
  auto from_env = Make("", "");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->base_url(), "http://env.example:81");
  // The flag wins although the variable is still set.
  EXPECT_EQ(Make("http://flag.example", "")->base_url(), "http://flag.example");

  // No key anywhere: the not-configured message, although a URL is known.
  WriteFile(dir_ / "conf/config.json", R"({"relay":"wss://relay.example.com:443"})");
  // The URL is known from the variable set above, yet a missing key alone is enough for this
  // error.
  auto none = NewClient("", "", dir_ / "conf/config.json");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "zolmer mcp is not configured yet.\n\nRun this once, using the key from your "
            "dashboard's Keys page:\n\n  zolmer login <your-domain> --token <KEY>\n\nOr set "
            "ZOLMER_API_URL and ZOLMER_TOKEN in the MCP server's environment.");

  // Both flags are given here, but a configuration that cannot be parsed still stops the client.
  WriteFile(dir_ / "conf/config.json", "{not json");
  auto broken = NewClient("http://a", "k", dir_ / "conf/config.json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read zolmer config at " +
                                                   (dir_ / "conf/config.json") + ": "))
      << broken.error().message();
}

TEST_F(McpClientTest, RequestsCarryTheExpectedHeaders) {
  HttpPeer peer([](const PeerRequest&) { return PeerResponse{.status = 200, .body = "{}"}; });
  // The base ends in a slash, so the targets checked below also show that it is not doubled.
  auto c = Make(peer.URL("/cp/"));
  const auto ctx = base::Context::Background();
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    // DELETE goes out without a body, which lets the checks below tell "has a key" from "has a
    // body".
    const bool with_body = std::string_view(m) == "POST" || std::string_view(m) == "PUT";
    auto r = c->API(ctx, m, "/api/v1/tunnels",
                    with_body ? std::optional<std::string>("{\"a\":1}") : std::nullopt);
    ASSERT_TRUE(r) << m << r.error().message();
  }
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::set<std::string> keys;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/cp/api/v1/tunnels");
    EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer wk_key");
    EXPECT_EQ(r.HeaderValue("Accept"), "application/json");
    const bool body = r.method == "POST" || r.method == "PUT";
    // An empty value stands for an absent header, so requests without a body must not carry a
    // content type.
    EXPECT_EQ(r.HeaderValue("Content-Type"), body ? "application/json" : "") << r.method;
    EXPECT_EQ(r.body, body ? "{\"a\":1}" : "");
    const std::string key = r.HeaderValue("Idempotency-Key");
    if (r.method == "GET" || r.method == "HEAD") {
      EXPECT_EQ(key, "") << r.method;
    } else {
      // DELETE is among these: the key depends on the method, not on whether there is a body.
      EXPECT_EQ(key.size(), 32u) << r.method;
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
      keys.insert(key);
    }
  }
  // POST, PUT and DELETE add one key apiece; a reused key would make the set smaller.
  EXPECT_EQ(keys.size(), 3u);  // a fresh key for every mutation
}

// A tool puts an id into the path as one segment with its dots kept; "." and ".." must stay that
// segment rather than climb to the collection or the API's root.
TEST_F(McpClientTest, DotSegmentsReachTheControlPlaneAsSent) {
  HttpPeer peer([](const PeerRequest&) { return PeerResponse{.status = 200, .body = "{}"}; });
  auto c = Make(peer.URL("/cp/"));
  // Three dots are an ordinary name with no special meaning in a path, listed to show that it
  // passes unchanged as well.
  const std::pair<std::string, std::string> cases[] = {
      {"DELETE", "/api/v1/keys/.."},
      {"GET", "/api/v1/mailboxes/."},
      {"PUT", "/api/v1/policies/.."},
      {"DELETE", "/api/v1/domains/..."},
  };
  for (const auto& [method, path] : cases) {
    auto r = c->API(base::Context::Background(), method, path, std::nullopt);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
  }
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, cases[i].first);
    // The target is compared as it arrived: had the client resolved "..", the first case would
    // show /cp/api/v1/ instead.
    EXPECT_EQ(reqs[i].target, "/cp" + cases[i].second);
  }
}

TEST_F(McpClientTest, AnswersBeyondTheCapAreCutAndFailToDecode) {
  // 5242880 letters and 4 characters of JSON around them, against a cap of 4194304 bytes.
  const std::string big = "[\"" + std::string(5 << 20, 'x') + "\"]";
  HttpPeer peer([&](const PeerRequest&) { return PeerResponse{.status = 200, .body = big}; });
  auto c = Make(peer.URL("/"));
  auto r = c->API(base::Context::Background(), "GET", "/api/v1/tunnels", std::nullopt);
  // The cut is not an error at this level. The text has lost its closing quote and bracket, so it
  // fails later, when it is parsed.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kMaxAnswerBytes);
}

TEST_F(McpClientTest, TransportFailuresNameTheHost) {
  // Declared outside the block because the client has to outlive its peer: the port is closed by
  // the time of the call.
  std::unique_ptr<Client> c;
  {
    HttpPeer closed([](const PeerRequest&) { return PeerResponse{}; });
    c = Make(closed.URL("/"));
  }
  auto r = c->API(base::Context::Background(), "GET", "/api/v1/account", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not reach 127.0.0.1:")) << r.error().message();

  // The peer announces 1000 bytes and stops after 10. The status line has arrived by then, so the
  // message differs from the one for a host that was never reached.
  HttpPeer cut([](const PeerRequest&) {
    return PeerResponse{.status = 200, .body = std::string(1000, 'x'), .cut_body_after = 10};
  });
  auto c2 = Make(cut.URL("/"));
  auto r2 = c2->API(base::Context::Background(), "GET", "/api/v1/account", std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with(
      "could not read the response from 127.0.0.1:" + std::to_string(cut.port()) + ": "))
      << r2.error().message();
}

TEST_F(McpClientTest, CancellationEndsARequestInFlight) {
  std::atomic<bool> release{false};
  HttpPeer peer([&](const PeerRequest&) {
    // Waits up to 400 times 50 ms, 20 s in all, unless released. The answer is thus still pending
    // when the cancellation comes after 200 ms.
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(50ms);
    return PeerResponse{.status = 200, .body = "{}"};
  });
  auto c = Make(peer.URL("/"));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = c->API(ctx, "GET", "/api/v1/account", std::nullopt);
  // Joined before the assertions: an ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  // Lets the handler return now instead of sleeping out its 20 s while the peer shuts down.
  release = true;
  ASSERT_FALSE(r);
  // No status line had come, hence "could not reach", followed by the context's own error rather
  // than libcurl's.
  EXPECT_EQ(r.error().message(),
            "could not reach 127.0.0.1:" + std::to_string(peer.port()) + ": context canceled");
  // Every later call fails the same way without reaching the network.
  const int before = peer.Connections();
  auto again = c->API(ctx, "GET", "/api/v1/account", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
  // The connection count proves that the check of the context comes before any network use.
  EXPECT_EQ(peer.Connections(), before);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  // The comma depends on whether text is there already, so an empty first item would get none
  // after it. The items here are JSON objects and never empty.
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A control plane with service accounts and mailboxes: tokens it minted are accepted until the
// test revokes them.
struct MailPlane {
  // Requests are handled away from the test's own thread, so fields that the test changes between
  // calls are guarded.
  std::mutex mu;
  std::vector<std::string> accounts_json = {};  // entries of the list
  // Whole header values, "Bearer " included, so that Handle can compare them with Authorization
  // directly.
  std::set<std::string> valid;
  int mints = 0;
  int creates = 0;
  // Refuses mail requests even with a token just minted, to test the second rejection.
  bool reject_all = false;
  int list_status = 200;
  int create_status = 201;
  std::vector<std::string> created_names;
  // When set, the list comes in pages of this many from the query's offset, with the total of
  // claimed_total when that is set and of the entries otherwise.
  std::size_t page_size = 0;
  // May be larger than the real number of entries, to show that the client does not loop on a
  // wrong total.
  std::size_t claimed_total = 0;
  std::vector<std::string> list_targets;

  PeerResponse Handle(const PeerRequest& r) {
    std::lock_guard lock(mu);
    const std::string auth = r.HeaderValue("Authorization");
    constexpr std::string_view kList = "/api/v1/service-accounts";
    if (r.method == "GET" &&
        (r.target == kList || r.target.starts_with(std::string(kList) + "?"))) {
      // Recorded before the status is decided, so a list request that fails is counted too.
      list_targets.push_back(r.target);
      if (list_status != 200) return {.status = list_status, .body = "{}"};
      // The pagination object without a total makes the client stop after this one answer.
      if (page_size == 0) {
        return {.status = 200,
                .body = "{\"data\":[" + Joined(accounts_json) + "],\"pagination\":{}}"};
      }
      const std::size_t at = r.target.find("offset=");
      // The 7 skips "offset=". A target without it starts at entry 0, and "?offset=50" starts at
      // entry 50.
      const std::size_t from = at == std::string::npos ? 0 : std::stoul(r.target.substr(at + 7));
      std::vector<std::string> page;
      for (std::size_t i = from; i < accounts_json.size() && page.size() < page_size; ++i)
        page.push_back(accounts_json[i]);
      const std::size_t total = claimed_total != 0 ? claimed_total : accounts_json.size();
      return {.status = 200,
              .body = "{\"data\":[" + Joined(page) + "],\"pagination\":{\"limit\":" +
                      std::to_string(page_size) + ",\"offset\":" + std::to_string(from) +
                      ",\"total\":" + std::to_string(total) + "}}"};
    }
    if (r.target == "/api/v1/service-accounts" && r.method == "POST") {
      if (create_status != 201)
        return {.status = create_status,
                .body = R"({"error":{"code":"x","message":"refused","requestId":"r9"}})"};
      // The new account is counted but not added to accounts_json, so a later search does not find
      // it and creates another.
      ++creates;
      created_names.push_back(r.body);
      // The fields are spelled "ID" and "Name" while the client asks for "id" and "name", so these
      // tests also need the lookup to ignore case.
      return {.status = 201, .body = R"({"ID":"sa-new","Name":"zolmer-mcp"})"};
    }
    if (r.target.starts_with("/api/v1/service-accounts/") && r.target.ends_with("/tokens")) {
      // Compares the raw text, so the order of the fields counts, which is why the client builds
      // it as OrderedJson.
      EXPECT_EQ(r.body, R"({"label":"zolmer mcp","scopes":["api:read","mail:read","mail:write"]})");
      // The rest of the target stays in the secret, "/tokens" included: the first one for sa-1 is
      // "mail-token-1-sa-1/tokens". This tells the tests which account it was minted for, and how
      // many came before.
      const std::string secret =
          "mail-token-" + std::to_string(++mints) + "-" +
          r.target.substr(std::string_view("/api/v1/service-accounts/").size());
      valid.insert("Bearer " + secret);
      return {.status = 201, .body = "{\"secret\":\"" + secret + "\"}"};
    }
    if (r.target.starts_with("/api/v1/mailboxes")) {
      // The 401 is what makes Client::Mail mint a new token and try again.
      if (reject_all || !valid.contains(auth))
        return {.status = 401, .body = "{\"error\":\"invalid API key\"}"};
      // Echoes the header so that a test can see in the answer which token was used.
      return {.status = 200, .body = "{\"data\":[],\"auth\":\"" + auth + "\"}"};
    }
    return {.status = 404, .body = "{}"};
  }
};

TEST_F(McpClientTest, MailTokenIsMintedOnceCachedAndReusedAcrossClients) {
  MailPlane plane;
  // Two traps come before the match: the right name but disabled, and an enabled account of
  // another name. Two accounts then qualify, and the first, sa-1, must be taken.
  plane.accounts_json = {R"({"ID":"sa-off","Name":"zolmer-mcp","Disabled":true})",
                         R"({"ID":"sa-other","Name":"ci","Disabled":false})",
                         R"({"ID":"sa-1","Name":"zolmer-mcp","Disabled":false})",
                         R"({"ID":"sa-2","Name":"zolmer-mcp","Disabled":false})"};
  HttpPeer peer([&](const PeerRequest& r) { return plane.Handle(r); });
  const auto ctx = base::Context::Background();
  // An existing cache of a wider mode for another host is replaced, and gets mode 0600.
  std::filesystem::create_directories(dir_ / "conf");
  // Port 1 is not the peer's, so the token in this file must not be used.
  WriteFile(dir_ / "conf/mcp-agent.json", R"({"host":"127.0.0.1:1","token":"elsewhere"})");
  ::chmod((dir_ / "conf/mcp-agent.json").c_str(), 0644);

  auto c = Make(peer.URL("/"));
  auto r = c->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("mail-token-1-sa-1/tokens"), std::string::npos) << *r;
  // The second call takes the token from memory, so the number of mints stays at 1.
  ASSERT_TRUE(c->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt));
  EXPECT_EQ(plane.mints, 1);
  EXPECT_EQ(plane.creates, 0);

  const std::string cache = dir_ / "conf/mcp-agent.json";
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  // The full text is compared: the host with its port, then the token, and nothing left of the old
  // file.
  EXPECT_EQ(ReadFile(cache), "{\"host\":\"" + host + "\",\"token\":\"mail-token-1-sa-1/tokens\"}");
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The file was 0644 before. Writing into it in place would have kept that mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second client reads the cache instead of minting.
  auto c2 = Make(peer.URL("/"));
  ASSERT_TRUE(c2->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt));
  EXPECT_EQ(plane.mints, 1);

  // A rejected token is replaced once, on the spot, and the cache follows.
  {
    std::lock_guard lock(plane.mu);
    // Forgetting the tokens stands for revoking them; the one in the cache file and in c2 is now
    // refused.
    plane.valid.clear();
  }
  // Inside this one call: a 401, the cache removed, a new token minted and saved, and the request
  // sent again.
  auto renewed = c2->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(plane.mints, 2);
  EXPECT_NE(ReadFile(cache).find("mail-token-2-"), std::string::npos);
}

// The service account is looked for through every page of the list, and the walk ends at the
// total or at an empty page, whatever the total claims.
TEST_F(McpClientTest, TheMailServiceAccountIsFoundBeyondTheFirstPage) {
  struct Case {
    std::string label;
    std::size_t accounts;
    std::optional<std::size_t> mcp_at;  // index of the "zolmer-mcp" entry
    std::size_t claimed_total;
    std::vector<std::string> targets;
    int creates;
  };
  const std::string list = "/api/v1/service-accounts";
  // With pages of 50, entry 110 lies on the third, and entry 3 needs just the first request. In
  // the last case 60 entries give pages of 50 and 10. The claimed 1000 then asks for offset 60,
  // which is empty and ends the walk.
  const Case cases[] = {
      {"on the third page", 120, 110, 0, {list, list + "?offset=50", list + "?offset=100"}, 0},
      {"on the first page", 120, 3, 0, {list}, 0},
      {"nowhere", 120, std::nullopt, 0, {list, list + "?offset=50", list + "?offset=100"}, 1},
      {"nowhere, the total claiming more",
       60,
       std::nullopt,
       1000,
       {list, list + "?offset=50", list + "?offset=60"},
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    MailPlane plane;
    plane.page_size = 50;
    plane.claimed_total = tc.claimed_total;
    for (std::size_t i = 0; i < tc.accounts; ++i) {
      // An empty optional equals no index, so in the "nowhere" cases all entries get a "ci-" name.
      const std::string name = tc.mcp_at == i ? "zolmer-mcp" : "ci-" + std::to_string(i);
      plane.accounts_json.push_back(R"({"ID":"sa-)" + std::to_string(i) + R"(","Name":")" + name +
                                    R"(","Disabled":false})");
    }
    HttpPeer peer([&](const PeerRequest& r) { return plane.Handle(r); });
    // A token cached by the case before would spare the search if the new peer happened to get the
    // same port.
    std::filesystem::remove_all(dir_ / "conf");
    auto c = Make(peer.URL("/"));
    auto r = c->Mail(base::Context::Background(), "GET", "/api/v1/mailboxes", std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    // The account's id is part of the minted secret, so the echoed header shows which account was
    // found or created.
    const std::string minted_for =
        tc.mcp_at ? "sa-" + std::to_string(*tc.mcp_at) + "/tokens" : "sa-new/tokens";
    EXPECT_NE(r->find(minted_for), std::string::npos) << *r;
    // Order and count both matter: no page is asked for twice, and none after the match.
    EXPECT_EQ(plane.list_targets, tc.targets);
    EXPECT_EQ(plane.creates, tc.creates);
  }
}

TEST_F(McpClientTest, MailTokenFromTheEnvironmentAndARetryThatIsRejectedAgain) {
  MailPlane plane;
  // Accepted without a mint. The white space around the value in the environment must be gone for
  // the header to match.
  plane.valid.insert("Bearer env-token");
  HttpPeer peer([&](const PeerRequest& r) { return plane.Handle(r); });
  const auto ctx = base::Context::Background();
  ::setenv("ZOLMER_MAIL_TOKEN", "  env-token \n", 1);
  auto c = Make(peer.URL("/"));
  ASSERT_TRUE(c->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt));
  EXPECT_EQ(plane.mints, 0);

  // White space only is no token: with no service account yet, one is created and a token minted.
  ::setenv("ZOLMER_MAIL_TOKEN", " \t", 1);
  auto c2 = Make(peer.URL("/"));
  // With no usable variable, no cache file and an empty account list, the full path runs: search,
  // create, mint, save.
  ASSERT_TRUE(c2->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt));
  EXPECT_EQ(plane.creates, 1);
  EXPECT_EQ(plane.created_names, std::vector<std::string>{R"({"name":"zolmer-mcp"})"});
  EXPECT_EQ(plane.mints, 1);
  // The missing configuration directory was made for the cache, private to its owner.
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "conf").c_str(), &st), 0);
  // SaveCache made the directory itself; no step of this test creates it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Rejected, minted anew, rejected again: the second rejection is the answer.
  {
    std::lock_guard lock(plane.mu);
    plane.reject_all = true;
  }
  // The token held by c2 fails, the newly minted one fails as well, and the client gives up
  // instead of minting on.
  auto twice = c2->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "{\"error\":\"invalid API key\"}");
  // The error keeps its status after the failed renewal, so callers can still recognise a rejected
  // token.
  EXPECT_EQ(ApiStatus(twice.error()), 401);
  // One mint from the first call and one from the renewal; a third would mean a loop.
  EXPECT_EQ(plane.mints, 2);
}

TEST_F(McpClientTest, AFailedMailSetupIsKeptForTheLifeOfTheClient) {
  MailPlane plane;
  plane.list_status = 500;  // a failed list counts as an empty one
  // With the list failing too, this refusal to create the account is the error that gets reported.
  plane.create_status = 403;
  HttpPeer peer([&](const PeerRequest& r) { return plane.Handle(r); });
  auto c = Make(peer.URL("/"));
  const auto ctx = base::Context::Background();
  auto r = c->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("the configured Zolmer key cannot create service accounts."));
  {
    std::lock_guard lock(plane.mu);
    // Creating would succeed from now on, so an unchanged error below can only come from the
    // client's memory.
    plane.create_status = 201;
  }
  const std::size_t seen = peer.Requests().size();
  auto again = c->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
  // The stored error is returned before any request, not even the list is asked for again.
  EXPECT_EQ(peer.Requests().size(), seen);

  plane.create_status = 500;
  // A new client starts without the stored error and tries again. Status 500 has no advice of its
  // own, so the control plane's text and request id show through.
  auto c2 = Make(peer.URL("/"));
  auto other = c2->Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "could not set up temporary-mail access: refused (request r9)");
}

TEST_F(McpClientTest, AnEmptySecretIsRefused) {
  HttpPeer peer([](const PeerRequest& r) {
    // The account in this list has neither a "disabled" field nor a total beside it: it counts as
    // enabled, and one page is enough. What follows is the request for a token, answered with an
    // empty secret.
    if (r.method == "GET")
      return PeerResponse{.status = 200, .body = R"({"data":[{"id":"s","name":"zolmer-mcp"}]})"};
    return PeerResponse{.status = 201, .body = R"({"secret":""})"};
  });
  auto c = Make(peer.URL("/"));
  auto r = c->Mail(base::Context::Background(), "GET", "/api/v1/mailboxes", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the control plane issued an empty mail token");
  // The refusal comes before the cache is written, so no later client can pick up an empty token.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "conf/mcp-agent.json"));
}

}  // namespace
}  // namespace zolmer::mcp
