/*
 * Checks the installers, agent guide, crawler index and OpenAPI document from two sides: over HTTP
 * against a Console built inside the test, and by calling the template and document functions
 * directly with chosen values. Expected text is written out here, so a change of wording in a
 * template can fail a test. One table of operations drives both the comparison with the OpenAPI
 * document and the probing of the routes, which ties document, table and routes together. Tests
 * that send requests build their own Console; what they share is the process-wide template set,
 * parsed once and only read after that.
 */
#include "control/documents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "base/json.h"
#include "control/testing.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

using testing::Browser;
using testing::Console;
using testing::Reply;

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Runs one table of paths through GET, HEAD and POST, then asks again under a foreign host name.
// The table holds the exact header values the handlers pass to SetHeaders, so a change of caching
// or content type has to be made in both places.
TEST(DocumentsTest, HeadersOfEveryDocumentAndHeadWithoutBody) {
  Console c;
  Browser b = c.NewBrowser();
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
    // A prefix of the body, enough to tell that the right template or file was served under the
    // path.
    const char* starts;
  };
  const Case cases[] = {
      {"/install.sh", "text/x-shellscript; charset=utf-8", "no-store", "#!/bin/sh\n"},
      {"/install.ps1", "text/plain; charset=utf-8", "no-store", "# Zolmer installer for Windows"},
      {"/SKILL.md", "text/markdown; charset=utf-8", "public, max-age=300", "# Add Zolmer"},
      {"/AGENTS.md", "text/markdown; charset=utf-8", "public, max-age=300", "# Add Zolmer"},
      {"/llms.txt", "text/plain; charset=utf-8", "public, max-age=300", "# Zolmer\n"},
      {"/api/v1/openapi.json", "application/vnd.oai.openapi+json;version=3.1",
       "public, max-age=300", "{\n  \"openapi\": \"3.1.0\""},
  };
  for (const Case& k : cases) {
    const Reply get = b.Get(k.path);
    EXPECT_EQ(get.status, 200) << k.path;
    // One value each: the handler's replaces what the security headers set before it.
    EXPECT_EQ(get.All("Content-Type"), std::vector<std::string>{k.type}) << k.path;
    EXPECT_EQ(get.All("Cache-Control"), std::vector<std::string>{k.cache}) << k.path;
    // The installer and OpenAPI handlers leave nosniff unset, so for them the value has to come
    // from the headers set before the handler. The guide and the index set it again, and since Set
    // replaces, one value is still expected.
    EXPECT_EQ(get.All("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << k.path;
    EXPECT_TRUE(get.body.starts_with(k.starts)) << k.path << "\n" << get.body.substr(0, 200);
    EXPECT_EQ(get.Header("Content-Security-Policy").empty(), false) << k.path;

    const Reply head = b.Send("HEAD", k.path, {}, "");
    EXPECT_EQ(head.status, 200) << k.path;
    EXPECT_EQ(head.body, "") << k.path;
    // GET's length is checked against its real body here; the loop below then holds HEAD to the
    // same value, so HEAD must announce the size of a body it does not send.
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(get.body.size())) << k.path;
    for (const char* name :
         {"Content-Type", "Cache-Control", "X-Content-Type-Options", "Content-Length"}) {
      EXPECT_EQ(head.All(name), get.All(name)) << k.path << " " << name;
    }

    // The documents are read-only: another method must get 405 with the allowed methods listed,
    // not fall through to some other page.
    const Reply post = b.Post(k.path, {});
    EXPECT_EQ(post.status, 405) << k.path;
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD") << k.path;
  }
  // Every address in the documents is under the base host, whatever Host the client sent.
  Browser other = c.NewBrowser("elsewhere.example");
  // /AGENTS.md is left out because the next test compares its body with /SKILL.md, and the OpenAPI
  // document because it is served unfilled and names its server with a {domain} placeholder.
  for (const char* path : {"/install.sh", "/install.ps1", "/SKILL.md", "/llms.txt"}) {
    const Reply r = other.Get(path);
    EXPECT_TRUE(Has(r.body, "https://zolmer.test/")) << path;
    EXPECT_FALSE(Has(r.body, "elsewhere.example")) << path;
  }
  const Reply sh = b.Get("/install.sh");
  EXPECT_TRUE(Has(sh.body, "relay=\"wss://zolmer.test\"\n"));
  const Reply llms = b.Get("/llms.txt");
  for (const char* link : {"(https://zolmer.test/SKILL.md)", "(https://zolmer.test/SKILL.md#mail)",
                           "(https://zolmer.test/api/v1/openapi.json)", "(https://zolmer.test/)",
                           "(https://zolmer.test/download)"}) {
    EXPECT_TRUE(Has(llms.body, link)) << link;
  }
}

// Renders the guide with and without a mail service and shows that the mail domain is the only
// difference. HandleSkill passes an empty MailDomain when no service is attached, and the template
// then drops the clause.
TEST(DocumentsTest, AgentGuideAtBothPathsAndItsMailDomain) {
  Console plain;
  Browser b = plain.NewBrowser();
  const Reply skill = b.Get("/SKILL.md");
  const Reply agents = b.Get("/AGENTS.md");
  ASSERT_EQ(skill.status, 200);
  EXPECT_EQ(skill.body, agents.body);
  EXPECT_TRUE(Has(skill.body, "<a id=\"mail\"></a>"));
  EXPECT_TRUE(Has(skill.body, "zolmer_wait_for_message"));
  // The newline right after the full stop shows that the sentence closes cleanly when the domain
  // clause is left out.
  EXPECT_TRUE(Has(skill.body, "returns an id and an address.\n"));
  EXPECT_FALSE(Has(skill.body, "address on")) << "a mail domain clause without mail";
  // Sixteen tools in the table, every one with the product's prefix.
  std::istringstream lines(skill.body);
  // Only lines that open a table row with a tool name count, so mentions of a tool in running text
  // do not change the number.
  int tools = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `zolmer_")) ++tools;
  }
  EXPECT_EQ(tools, 16);

  // The callback attaches the service to the Server, from which HandleSkill reads the domain on a
  // request.
  Console mail(Console::DefaultOptions(), [](Server& s) {
    auto service = std::make_shared<product::tempmail::Service>();
    service->domain = "inbox.zolmer.test";
    service->domains = {"inbox.zolmer.test"};
    s.WithTemporaryMail(service, "");
  });
  Browser m = mail.NewBrowser();
  const Reply with = m.Get("/SKILL.md");
  EXPECT_EQ(with.body, m.Get("/AGENTS.md").body);
  EXPECT_TRUE(Has(with.body, "returns an id and an address on\n   `inbox.zolmer.test`."))
      << with.body;
  // Only the clause differs: the rest of the mail section is there in both.
  std::string without = with.body;
  const std::string clause = " on\n   `inbox.zolmer.test`";
  // One occurrence is cut out, so a second mention of the domain anywhere in the guide would make
  // the comparison below fail.
  without.erase(without.find(clause), clause.size());
  EXPECT_EQ(without, skill.body);
}

// Binary mode keeps line endings as they are, which a byte-for-byte comparison needs. A file that
// cannot be opened gives an empty string, so the caller has to check for that before comparing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DocumentsTest, OpenAPIDocumentIsTheSourceFileByteForByte) {
  const std::string file = ReadFile(ZOLMER_OPENAPI_FILE);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(OpenAPIDocument(), file);
  Console c;
  // Both hosts must get identical bytes: unlike the templates, this document has nothing filled in
  // per request.
  for (const char* host : {"zolmer.test", "other.example"}) {
    const Reply r = c.NewBrowser(host).Get("/api/v1/openapi.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, file) << host;
  }
  EXPECT_TRUE(base::JsonParse(file).has_value());
}

// The operations of the automation API: id, method, path under /api/v1, whether it takes an
// Idempotency-Key, and its documented success status.
struct Operation {
  const char* id;
  const char* method;
  const char* path;
  // True for the rows that write (post, put, patch, delete) and false for each get. A new row has
  // to agree with the parameters its operation lists in the document.
  bool idempotent;
  const char* status;
};
// Methods are lower case and placeholders are spelled as in the document, because both are used as
// JSON keys. The route test turns them into real requests itself.
constexpr Operation kOperations[] = {
    {"getAccount", "get", "/account", false, "200"},
    {"listTunnels", "get", "/tunnels", false, "200"},
    {"getUsage", "get", "/usage", false, "200"},
    {"listMailboxes", "get", "/mailboxes", false, "200"},
    {"createMailbox", "post", "/mailboxes", true, "201"},
    {"getMailbox", "get", "/mailboxes/{id}", false, "200"},
    {"deleteMailbox", "delete", "/mailboxes/{id}", true, "200"},
    {"listMailboxMessages", "get", "/mailboxes/{id}/messages", false, "200"},
    {"listKeys", "get", "/keys", false, "200"},
    {"createKey", "post", "/keys", true, "201"},
    {"deleteKey", "delete", "/keys/{id}", true, "200"},
    {"listDomains", "get", "/domains", false, "200"},
    {"createDomain", "post", "/domains", true, "201"},
    {"deleteDomain", "delete", "/domains/{id}", true, "200"},
    {"listPolicies", "get", "/policies", false, "200"},
    {"putPolicy", "put", "/policies/{route}", true, "200"},
    {"deletePolicy", "delete", "/policies/{route}", true, "200"},
    {"listServiceAccounts", "get", "/service-accounts", false, "200"},
    {"createServiceAccount", "post", "/service-accounts", true, "201"},
    {"createServiceToken", "post", "/service-accounts/{id}/tokens", true, "201"},
    {"rotateServiceToken", "post", "/service-accounts/{id}/rotate", true, "201"},
    {"disableServiceAccount", "post", "/service-accounts/{id}/disable", true, "200"},
    {"scimListUsers", "get", "/scim/v2/Users", false, "200"},
    {"scimCreateUser", "post", "/scim/v2/Users", true, "201"},
    {"scimGetUser", "get", "/scim/v2/Users/{id}", false, "200"},
    {"scimPatchUser", "patch", "/scim/v2/Users/{id}", true, "200"},
    {"scimDeleteUser", "delete", "/scim/v2/Users/{id}", true, "200"},
    {"listWebhookEndpoints", "get", "/webhook-endpoints", false, "200"},
    {"createWebhookEndpoint", "post", "/webhook-endpoints", true, "201"},
    {"deleteWebhookEndpoint", "delete", "/webhook-endpoints/{id}", true, "200"},
    {"testWebhookEndpoint", "post", "/webhook-endpoints/{id}/test", true, "202"},
    {"listWebhookDeliveries", "get", "/webhook-deliveries", false, "200"},
};

// Compares in both directions: what the document lists is collected into one set, the table into
// another, and the two must be equal. Details that a set of ids, methods and paths cannot show are
// checked row by row.
TEST(DocumentsTest, OpenAPIOperationsAreTheAPIsOperations) {
  auto doc = base::JsonParse(OpenAPIDocument());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["openapi"], "3.1.0");
  EXPECT_EQ((*doc)["info"]["title"], "Zolmer API");
  EXPECT_EQ((*doc)["info"]["version"], "1.1.0");
  EXPECT_EQ((*doc)["servers"][0]["url"], "https://{domain}/api/v1");
  EXPECT_EQ((*doc)["components"]["securitySchemes"]["bearer"]["scheme"], "bearer");
  // Compared as parsed JSON, so spacing in the document does not matter.
  EXPECT_EQ((*doc)["security"], base::Json::parse(R"([{"bearer": []}])"));
  const base::Json& key = (*doc)["components"]["parameters"]["IdempotencyKey"];
  EXPECT_EQ(key["name"], "Idempotency-Key");
  EXPECT_EQ(key["required"], true);
  EXPECT_EQ(key["schema"]["minLength"], 8);
  EXPECT_EQ(key["schema"]["maxLength"], 128);
  std::set<std::string> schemas;
  for (const auto& [name, _] : (*doc)["components"]["schemas"].items()) schemas.insert(name);
  EXPECT_EQ(schemas, (std::set<std::string>{"Mailbox", "MailMessage", "Problem"}));

  using Row = std::tuple<std::string, std::string, std::string>;
  std::set<Row> documented, want;
  std::set<std::string> ids;
  const base::Json& paths = (*doc)["paths"];
  EXPECT_EQ(paths.size(), 22u);
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item may hold "parameters" shared by its operations next to the methods; that key
      // is not an operation.
      if (method == "parameters") continue;
      // A missing operationId reads as an empty string, which then fails the comparison with the
      // table.
      const std::string id = op.value("operationId", "");
      documented.emplace(id, method, path);
      EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
      EXPECT_FALSE(op.value("summary", "").empty()) << id;
      EXPECT_FALSE(op.value("description", "").empty()) << id;
    }
  }
  for (const Operation& o : kOperations) {
    want.emplace(o.id, o.method, o.path);
    // An operation absent from the document is skipped here, since the lookups below need its keys
    // to exist. It is still reported, by the set comparison at the end.
    if (!paths.contains(o.path) || !paths[o.path].contains(o.method)) continue;
    const base::Json& op = paths[o.path][o.method];
    bool takes_key = false;
    for (const auto& p : op.value("parameters", base::Json::array())) {
      // The header is recognised by its reference to the shared component, so a copy written
      // inline in an operation would not count.
      if (p.value("$ref", "") == "#/components/parameters/IdempotencyKey") takes_key = true;
    }
    EXPECT_EQ(takes_key, o.idempotent) << o.id;
    EXPECT_TRUE(op["responses"].contains(o.status)) << o.id << " " << o.status;
  }
  // The fixed number catches an operation added to or dropped from both the document and the table
  // at once, which the equality below would let pass.
  EXPECT_EQ(documented.size(), 32u);
  EXPECT_EQ(documented, want);
}

// The route rows behind the document's operations: a request with a key the store does not know
// reaches a served operation's handler, which refuses the key; an operation without a route falls
// through to the root, which shows its page or refuses the method.
TEST(DocumentsTest, OpenAPIOperationsAgainstTheRoutesServed) {
  // The mailbox operations answer only with a mailbox service attached.
  Console c(Console::DefaultOptions(), [](Server& s) {
    s.WithTemporaryMail(std::make_shared<product::tempmail::Service>(), "");
  });
  Browser b = c.NewBrowser();
  for (const Operation& o : kOperations) {
    std::string path = std::string("/api/v1") + o.path;
    // Puts a plain value in place of the placeholder, so "/service-accounts/{id}/tokens" is
    // requested as "/api/v1/service-accounts/x1/tokens". One replacement per name is enough, as no
    // path in the table repeats one.
    for (const auto& [param, value] :
         {std::pair<std::string, std::string>{"{id}", "x1"}, {"{route}", "web"}}) {
      if (const auto at = path.find(param); at != std::string::npos) {
        path.replace(at, param.size(), value);
      }
    }
    std::string method = o.method;
    // Shifts lower-case ASCII letters only, 'g' to 'G' for example, which is all the table's
    // methods contain.
    for (char& ch : method) ch = static_cast<char>(ch - 'a' + 'A');
    std::vector<std::string> methods = {method};
    // A route for GET is expected to answer HEAD as well, so each read is probed twice.
    if (method == "GET") methods.push_back("HEAD");
    for (const std::string& m : methods) {
      const Reply r = b.Send(m, path,
                             {"Authorization: Bearer zk_unknown", "Content-Type: application/json",
                              "Idempotency-Key: documents-test-key"},
                             m == "GET" || m == "HEAD" || m == "DELETE" ? "" : "{}");
      // Status and content type together mark the API's own refusal; the root's page or its
      // refusal of the method does not match both.
      const bool served = r.status == 401 && r.Header("Content-Type") == "application/json";
      EXPECT_TRUE(served) << o.id << " " << m << " " << path << ": " << r.status << " " << r.body;
      // HEAD carries no body, so for it the status and the content type have to do.
      if (m != "HEAD") {
        EXPECT_EQ(r.body, "{\"error\":\"invalid or expired API key\"}\n") << o.id;
      }
    }
  }
}

// Fills the installer templates directly, without a server, first with a full manifest and then
// with an empty one.
TEST(DocumentsTest, InstallersCarryTheManifest) {
  // Each platform gets a digest of its own digit, so a digest printed beside the wrong platform is
  // noticed.
  const Checksums manifest = {
      {"linux_amd64", std::string(64, '1')},   {"linux_arm64", std::string(64, '2')},
      {"darwin_amd64", std::string(64, '3')},  {"darwin_arm64", std::string(64, '4')},
      {"windows_amd64", std::string(64, '5')}, {"windows_arm64", std::string(64, '6')},
  };
  std::string sh, ps1;
  ASSERT_TRUE(DocumentTemplates().Execute("sh", InstallerValues("zolmer.test", manifest), sh));
  ASSERT_TRUE(DocumentTemplates().Execute("ps1", InstallerValues("zolmer.test", manifest), ps1));
  for (const auto& [platform, digest] : manifest) {
    const bool windows = platform.starts_with("windows");
    // Equality with the flag checks both sides: a Unix platform must be in the shell script, and a
    // Windows one must not be.
    EXPECT_EQ(Has(sh, platform + ") expected=\"" + digest + "\" ;;"), !windows) << platform;
    // Dropping eight characters removes "windows_", so "windows_arm64" is looked up as 'arm64'.
    // For the other platforms the cut leaves a meaningless rest, which must not be found.
    EXPECT_EQ(Has(ps1, "'" + platform.substr(8) + "' = '" + digest + "'"), windows) << platform;
  }

  // Without published builds the digests read empty, and each script says so.
  std::string bare_sh, bare_ps1;
  ASSERT_TRUE(DocumentTemplates().Execute("sh", InstallerValues("zolmer.test", {}), bare_sh));
  ASSERT_TRUE(DocumentTemplates().Execute("ps1", InstallerValues("zolmer.test", {}), bare_ps1));
  EXPECT_TRUE(Has(bare_sh, "linux_amd64) expected=\"\" ;;"));
  EXPECT_TRUE(Has(bare_ps1, "@{ 'amd64' = ''; 'arm64' = '' }"));
  EXPECT_TRUE(Has(bare_ps1, "throw 'No Windows build is published yet.'"));

  // The PowerShell installer cannot run here: read what it does. It downloads the pinned name,
  // compares the digest, and hands the key over only through the environment.
  for (const char* part :
       {"$Site = 'https://zolmer.test'", "$Relay = 'wss://zolmer.test'",
        "Invoke-WebRequest -UseBasicParsing -Uri \"$Site/dl/$Expected/$File\"",
        "Get-FileHash -Algorithm SHA256", "if ($Actual -ne $Expected)",
        "if ($env:ZOLMER_TOKEN -and $env:ZOLMER_PORT)", "& $Target login $Relay\n",
        "& $Target $env:ZOLMER_PORT\n", "a deployment may be in progress, run the command again",
        "Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -Path $Tmp"}) {
    EXPECT_TRUE(Has(ps1, part)) << part;
  }
  // The character closing each pattern matters: a test such as "$env:ZOLMER_TOKEN -and" stays
  // allowed, while a command line that ends in the variable does not.
  for (const std::string* script : {&sh, &ps1}) {
    EXPECT_FALSE(Has(*script, "-token")) << "a key passed as an option";
    EXPECT_FALSE(Has(*script, "$ZOLMER_TOKEN\"")) << "a key passed as an argument";
    EXPECT_FALSE(Has(*script, "$env:ZOLMER_TOKEN\n")) << "a key passed as an argument";
  }
}

// Follows a digest from checksums.txt in the download directory through the server's manifest into
// both scripts.
TEST(DocumentsTest, ManifestOfTheDownloadDirectoryReachesTheInstallers) {
  const std::string dir = ::testing::TempDir() + "/documents-dl";
  std::filesystem::create_directories(dir);
  const std::string good(64, 'e');
  // Covers both separators of the checksum format, two spaces and a space with an asterisk, and an
  // .exe name that must map to its bare platform. The middle line has no valid digest: it must be
  // dropped, leaving that platform empty, so that shell text never reaches the script. The
  // temporary stream closes at the end of the statement, so the file is complete before the
  // Console starts.
  std::ofstream(dir + "/checksums.txt") << good << "  zolmer_linux_arm64\n"
                                        << "$(reboot)  zolmer_linux_amd64\n"
                                        << good << " *zolmer_windows_arm64.exe\n";
  ServerOptions o = Console::DefaultOptions();
  o.dl_dir = dir;
  Console c(o);
  Browser b = c.NewBrowser();
  const Reply sh = b.Get("/install.sh");
  EXPECT_TRUE(Has(sh.body, "linux_arm64) expected=\"" + good + "\" ;;"));
  EXPECT_TRUE(Has(sh.body, "linux_amd64) expected=\"\" ;;"));
  EXPECT_FALSE(Has(sh.body, "reboot"));
  EXPECT_TRUE(Has(b.Get("/install.ps1").body, "'arm64' = '" + good + "'"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zolmer::control
