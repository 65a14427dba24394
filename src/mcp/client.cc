/*
 * Sends JSON requests to the control plane over HTTP and turns error answers into errors that
 * still carry their status. NewClient settles the base URL and key and builds the client; API and
 * Mail both go through Do, one with the workspace key, the other with a mail token. Mail looks for
 * that token on its first call: in the environment, then in the cache file, then by minting one
 * through API. Whatever came of it, token or error, stays in the client. The curl handle and the
 * mail fields have no lock, so calls on one client must not overlap.
 */
#include "mcp/client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/config.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "mcp/json_text.h"

namespace zolmer::mcp {
namespace {

// Bounds the whole transfer, connecting included, not the silence between two reads.
constexpr long kRequestTimeoutMs = 30'000;
// Used both to look the account up and to create it. A changed name would no longer find accounts
// made under the old one.
constexpr std::string_view kServiceAccountName = "zolmer-mcp";
// 65536 bytes. ResolveMailToken asks for one byte more, so that a longer file shows itself and is
// ignored.
constexpr std::size_t kMaxCacheBytes = 64 << 10;

// Carries the HTTP status of an error answer in the error's code, so that it stays reachable
// through wrapping.
class StatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  // The text shown when an error answer brought no words of its own, as a 503 with an empty body.
  std::string message(int status) const override {
    return "the control plane returned HTTP " + std::to_string(status);
  }
};
// One instance for the program: error categories compare by address, so with a second one
// ApiStatus would not know the codes ApiError made.
const StatusCategory& Statuses() {
  static const StatusCategory category;
  return category;
}

std::string NotConfigured() {
  return "zolmer mcp is not configured yet.\n"
         "\n"
         "Run this once, using the key from your dashboard's Keys page:\n"
         "\n"
         "  zolmer login <your-domain> --token <KEY>\n"
         "\n"
         "Or set ZOLMER_API_URL and ZOLMER_TOKEN in the MCP server's environment.";
}

// The text form of a parsed base URL: scheme, host and escaped path.
std::string URLText(const base::URL& u) {
  std::string out = u.scheme + "://";
  if (u.has_user) {
    out += base::PathEscape(u.username);
    // A password that is set but empty still gets its colon, so it stays apart from no password at
    // all.
    if (u.password_set) out += ":" + base::PathEscape(u.password);
    out += "@";
  }
  out += u.host;
  // Query and fragment are left out because Do appends the request path straight to this text.
  out += u.EscapedPath();
  return out;
}

// Makes every missing directory of path with mode 0700.
void MakeDirs(const std::filesystem::path& dir) {
  // The recursion stops at an empty path (the parent of a relative name) or at the first directory
  // that exists, then creates on the way back, outermost first. With /a present, /a/b/c makes /a/b
  // and then /a/b/c.
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  MakeDirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

base::Error ApiError(int status, std::string detail) {
  std::error_code code(status, Statuses());
  // Without a detail the text comes from StatusCategory::message.
  if (detail.empty()) return base::Error::FromCode(code);
  return base::Error::FromCode(code, std::move(detail));
}

int ApiStatus(const base::Error& err) {
  const std::error_code code = err.code();
  // The category is checked first, so a system error whose number happens to be 401 gives 0 rather
  // than a false status.
  return code.category() == Statuses() ? code.value() : 0;
}

std::string ApiErrorText(std::string_view body) {
  std::string code, detail, title, message, request_id;
  // A body that is not a JSON object leaves all fields empty, and the trimmed body itself becomes
  // the text below.
  if (auto parsed = ParseJson(body); parsed && parsed->is_object()) {
    base::JsonFields f(*parsed, "apiErrorBody");
    f.String("code", code);
    f.String("detail", detail);
    f.String("title", title);
    // Here "error" must be an object. An answer such as {"error":"invalid API key"} yields no
    // message and is shown whole.
    if (const base::Json* inner = f.Object("error")) {
      base::JsonFields e(*inner, "apiErrorInner");
      e.String("message", message);
      e.String("requestId", request_id);
    }
  }
  // The first that is not empty wins: detail, title, the inner message, then the raw body. The
  // request id is added whichever was chosen, so detail "bad label" with requestId "r" gives "bad
  // label (request r)".
  std::string text = !detail.empty()    ? detail
                     : !title.empty()   ? title
                     : !message.empty() ? message
                                        : std::string(base::TrimSpace(body));
  // An empty result makes ApiError fall back to the text with the status number.
  if (text.empty()) return "";
  if (!request_id.empty()) text += " (request " + request_id + ")";
  return text;
}

base::Error MailSetupError(const base::Error& err) {
  // Errors that are not API errors have status 0 and so take the default branch, which keeps their
  // own text after the prefix.
  switch (ApiStatus(err)) {
    case 401:
      return base::Error::New(
          "the configured Zolmer key was rejected; run `zolmer login` again with a current key "
          "from the dashboard's Keys page");
    case 402:
      return base::Error::New("temporary mail is not included in this workspace's plan");
    case 403:
      return base::Error::New(
          "the configured Zolmer key cannot create service accounts. Temporary mail needs a key "
          "with the automation:write scope. Create one on the dashboard's Keys page and run "
          "`zolmer login` with it");
    default:
      return base::Error::Prefix("could not set up temporary-mail access", err);
  }
}

std::string ControlURLFromRelay(std::string_view relay) {
  if (relay.empty()) return "";
  auto u = base::ParseURL(relay);
  // A relay without a scheme, such as relay.example.com:443, ends up here too. NewClient then
  // treats the URL as not configured.
  if (!u || u->host.empty()) return "";
  const bool plain = u->scheme == "ws" || u->scheme == "http";
  return (plain ? "http://" : "https://") + u->host;
}

base::Result<std::string> RandomKey() {
  // 16 bytes make the 32 hexadecimal characters.
  auto bytes = base::RandomBytes(16);
  if (!bytes)
    return base::Fail(base::Error::Prefix("could not generate an idempotency key", bytes.error()));
  return base::HexEncode(*bytes);
}

// One libcurl easy handle for the life of the client, so connections are reused.
struct Client::Transport {
  // Stays null when libcurl could not make a handle; Do checks for that before using it.
  CURL* curl = nullptr;
  // Loopback never goes through a proxy, whatever the environment names.
  std::string no_proxy = "localhost,127.0.0.1,::1";
  Transport() {
    // The global set-up belongs to the process, not to a client, so several clients share this one
    // run of it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl = curl_easy_init();
    // Setting CURLOPT_NOPROXY makes libcurl ignore these variables, so their lists are merged in
    // here by hand.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (auto v = base::LookupEnv(name); v && !v->empty()) no_proxy += "," + *v;
    }
  }
  ~Transport() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Defined here because Transport is complete only in this file, and the unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

namespace {

// State of one request. It lives on Do's stack and reaches the callbacks through their user
// pointers.
struct Transfer {
  const base::Context* ctx;
  std::string body;
  // Tells a write error that OnBody caused on purpose from a real one.
  bool capped = false;
  bool answered = false;  // the status line has arrived
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Cannot wrap below zero, as the body never grows past the cap. With 4190000 of the 4194304
  // bytes held, room is 4304, and a chunk of 16384 adds just its first 4304. A body of exactly the
  // cap passes uncut.
  const std::size_t room = kMaxAnswerBytes - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // ends the transfer; what was read is decoded (and fails when cut)
  }
  t->body.append(data, n);
  return n;
}

std::size_t OnHeader(char*, std::size_t size, std::size_t count, void* user) {
  // Runs for the status line as well as the later header lines; setting the flag again changes
  // nothing. Returning less than the full length would make libcurl abort.
  static_cast<Transfer*>(user)->answered = true;
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result aborts the transfer. libcurl also calls this while nothing arrives, which is
  // how a cancelled context ends a request that is still waiting.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method,
                                     std::string_view path, const std::string& bearer,
                                     const std::optional<std::string>& body) {
  const std::string host = base_.host;
  // Checked before anything is sent, so a context that is already done never opens a connection.
  if (auto err = ctx.Err()) return base::Fail(base::Error::Prefix("could not reach " + host, *err));
  if (http_->curl == nullptr) return base::Fail("could not reach " + host + ": no HTTP client");
  CURL* curl = http_->curl;
  // Clears the options of the previous call but keeps open connections. Without it the method or
  // body of an earlier POST would carry over into the next GET.
  curl_easy_reset(curl);

  const std::string url = base_url_ + std::string(path);
  const std::string m(method);
  curl_slist* headers = nullptr;
  // Holds a reference to the pointer, not a copy, so it frees the list as it stands at the end,
  // also on the early return when no key could be made.
  struct FreeHeaders {
    curl_slist*& h;
    ~FreeHeaders() { curl_slist_free_all(h); }
  } free_headers{headers};
  headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  // A header name with nothing after the colon tells libcurl to leave it out; it would otherwise
  // add a form content type to a POST without body.
  headers = curl_slist_append(headers, body ? "Content-Type: application/json" : "Content-Type:");
  // Keeps libcurl from announcing larger bodies with "Expect: 100-continue" and waiting for the
  // go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  // The key is made anew on each run of Do, so the second attempt in Mail carries a different one.
  if (m != "GET" && m != "HEAD") {
    auto key = RandomKey();
    if (!key) return base::Fail(key.error());
    headers = curl_slist_append(headers, ("Idempotency-Key: " + *key).c_str());
  }

  Transfer t{.ctx = &ctx};
  // Starts empty so that a failure for which libcurl wrote no detail can be told, and the code's
  // general text used.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Tools put ids into the path as one segment each, dots kept: libcurl would otherwise resolve
  // an id of "." or ".." against the path, and the call would reach the collection or the API's
  // root instead of the resource named.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Stops libcurl from using signals for its timeouts, which would affect the other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; its answer comes back like any other below 400.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zolmer-mcp");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, http_->no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl calls OnProgress only while this is 0, so cancellation depends on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (m == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Tells libcurl that no body follows the headers; a bare custom method name would leave it
    // waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
    // POST and PUT without a body still send an empty one of length 0, while a DELETE without a
    // body sends none.
    if (body || m == "POST" || m == "PUT") {
      const std::string& b = body ? *body : std::string();
      // The size has to come before COPYPOSTFIELDS, which copies at once and would otherwise
      // measure the text up to its first zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that OnBody cut at the cap counts as an answer: the caller gets the first
  // kMaxAnswerBytes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    // An abort by OnProgress is reported as the context's own error, such as "context canceled",
    // instead of libcurl's words for it.
    base::Error cause =
        rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()
            ? *ctx.Err()
            : base::Error::New(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
    // Once a status line has come the host was plainly reached, so the message speaks of reading
    // the response.
    if (status > 0 && t.answered) {
      return base::Fail(base::Error::Prefix("could not read the response from " + host, cause));
    }
    return base::Fail(base::Error::Prefix("could not reach " + host, cause));
  }
  if (status >= 400) {
    return base::Fail(ApiError(static_cast<int>(status), ApiErrorText(t.body)));
  }
  return std::move(t.body);
}

base::Result<std::string> Client::API(const base::Context& ctx, std::string_view method,
                                      std::string_view path,
                                      const std::optional<std::string>& body) {
  return Do(ctx, method, path, token_, body);
}

base::Result<std::string> Client::Mail(const base::Context& ctx, std::string_view method,
                                       std::string_view path,
                                       const std::optional<std::string>& body) {
  if (!mail_resolved_) {
    // Set before the attempt, so a failure is final too: later calls return mail_err_ without
    // touching the network.
    mail_resolved_ = true;
    auto token = ResolveMailToken(ctx);
    if (token) {
      mail_token_ = *token;
    } else {
      mail_err_ = token.error();
    }
  }
  if (mail_err_) return base::Fail(*mail_err_);
  auto answer = Do(ctx, method, path, mail_token_, body);
  // Only a 401 leads to a new token. Success and other errors go back unchanged.
  if (answer || ApiStatus(answer.error()) != 401) return answer;
  ::unlink(cache_path_.c_str());
  // Mints directly, since ResolveMailToken could hand back the same rejected token from the
  // environment. A failure here is not stored in mail_err_, so the next call may try again.
  auto fresh = MintMailToken(ctx);
  if (!fresh) return base::Fail(fresh.error());
  mail_token_ = *fresh;
  // This answer is final, even a second 401, so one call renews the token at most once.
  return Do(ctx, method, path, mail_token_, body);
}

base::Result<std::string> Client::ResolveMailToken(const base::Context& ctx) {
  // A token from the environment wins over the cache and is not written to it. One of white space
  // alone counts as unset.
  if (auto env = base::LookupEnv("ZOLMER_MAIL_TOKEN")) {
    const std::string_view trimmed = base::TrimSpace(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::ifstream in(cache_path_, std::ios::binary);
  if (in) {
    std::string text(kMaxCacheBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() <= kMaxCacheBytes) {
      if (auto cached = ParseJson(text); cached && cached->is_object()) {
        std::string host, token;
        base::JsonFields f(*cached, "cachedCredential");
        f.String("host", host);
        f.String("token", token);
        // The host, port included, must match, so a token minted by one control plane is not sent
        // to another. A missing, oversized or malformed cache falls through to minting.
        if (!f.error() && host == base_.host && !token.empty()) return token;
      }
    }
  }
  return MintMailToken(ctx);
}

std::string Client::FindMailServiceAccount(const base::Context& ctx) {
  // The list comes a page at a time, oldest first: the account may lie past the first page of a
  // workspace with many, and creating it again would only be refused as a taken name.
  std::int64_t offset = 0;
  for (;;) {
    std::string path = "/api/v1/service-accounts";
    if (offset > 0) path += "?offset=" + std::to_string(offset);
    auto list = API(ctx, "GET", path, std::nullopt);
    // A list that cannot be read looks like one without the account. The caller then tries to
    // create it, and that error is the one shown.
    if (!list) return "";
    auto parsed = ParseJson(*list);
    if (!parsed || !parsed->is_object()) return "";
    base::JsonFields f(*parsed, "serviceAccountList");
    const base::Json* data = f.Array("data");
    // An empty page ends the walk even when the total claims more; the offset would stand still
    // and the loop never finish.
    if (data == nullptr || data->empty()) return "";
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      std::string entry_id, name;
      bool disabled = false;
      base::JsonFields e(entry, "serviceAccount");
      e.String("id", entry_id);
      e.String("name", name);
      e.Bool("disabled", disabled);
      // The first enabled match wins; a disabled account of the same name is passed over.
      if (name == kServiceAccountName && !disabled) return entry_id;
    }
    // Stays 0 when the answer names no total, and the walk then ends after this page.
    std::int64_t total = 0;
    if (const base::Json* page = f.Object("pagination")) {
      base::JsonFields p(*page, "pagination");
      p.Int("total", total);
    }
    // Moves by the entries received, not by an assumed page size. With 120 accounts in pages of 50
    // the offsets are 0, 50 and 100; then 120 reaches the total and the walk stops.
    offset += static_cast<std::int64_t>(data->size());
    if (offset >= total) return "";
  }
}

base::Result<std::string> Client::MintMailToken(const base::Context& ctx) {
  std::string id = FindMailServiceAccount(ctx);
  if (id.empty()) {
    auto created = API(ctx, "POST", "/api/v1/service-accounts",
                       base::JsonEncode(base::OrderedJson{{"name", kServiceAccountName}}));
    if (!created) return base::Fail(MailSetupError(created.error()));
    auto parsed = ParseJson(*created);
    if (!parsed) return base::Fail(MailSetupError(parsed.error()));
    if (!parsed->is_object())
      return base::Fail(MailSetupError(base::JsonNotObject(*parsed, "serviceAccount")));
    base::JsonFields f(*parsed, "serviceAccount");
    f.String("id", id);
    if (f.error()) return base::Fail(MailSetupError(*f.error()));
  }
  base::OrderedJson request{{"label", "zolmer mcp"},
                            {"scopes", {"api:read", "mail:read", "mail:write"}}};
  auto issued =
      API(ctx, "POST", "/api/v1/service-accounts/" + id + "/tokens", base::JsonEncode(request));
  if (!issued) return base::Fail(MailSetupError(issued.error()));
  std::string secret;
  // An empty answer skips the parsing and is refused below for its empty secret, not as bad JSON.
  if (!base::TrimSpace(*issued).empty()) {
    auto parsed = ParseJson(*issued);
    if (!parsed) return base::Fail(MailSetupError(parsed.error()));
    if (!parsed->is_object())
      return base::Fail(MailSetupError(base::JsonNotObject(*parsed, "serviceToken")));
    base::JsonFields f(*parsed, "serviceToken");
    f.String("secret", secret);
    if (f.error()) return base::Fail(MailSetupError(*f.error()));
  }
  // Comes before SaveCache, so an empty token never reaches the file.
  if (secret.empty()) return base::Fail("the control plane issued an empty mail token");
  // The outcome of saving is not looked at: this client has its token either way, and without a
  // cache a later one mints its own.
  SaveCache(secret);
  return secret;
}

void Client::SaveCache(const std::string& token) {
  // A temporary file of mode 0600 renamed over the cache: an existing file of a wider mode does
  // not keep that mode, and two processes never see each other's half-written token.
  const std::filesystem::path path(cache_path_);
  MakeDirs(path.parent_path());
  // The host is stored beside the token for the comparison in ResolveMailToken.
  const std::string text =
      base::JsonEncode(base::OrderedJson{{"host", base_.host}, {"token", token}});
  (void)base::WriteFileAtomic(cache_path_, text, 0600);
}

base::Result<std::unique_ptr<Client>> NewClient(const std::string& url_flag,
                                                const std::string& token_flag,
                                                const std::string& config_flag) {
  auto path = agent::ConfigPath(config_flag);
  if (!path) return base::Fail(base::Error::Prefix("locate zolmer config", path.error()));
  agent::Loaded loaded = agent::LoadConfig(*path);
  // An unreadable configuration is an error even when flags supply both URL and key.
  if (loaded.error) {
    return base::Fail(base::Error::Prefix("read zolmer config at " + *path, *loaded.error));
  }
  // URL and key are looked up separately, so they may come from different places, say the URL from
  // the environment and the key from the file.
  std::string url = url_flag;
  if (url.empty()) url = base::Getenv("ZOLMER_API_URL");
  if (url.empty()) url = ControlURLFromRelay(loaded.config.relay);
  std::string token = token_flag;
  if (token.empty()) token = base::Getenv("ZOLMER_TOKEN");
  if (token.empty()) token = loaded.config.token;
  if (url.empty() || token.empty()) return base::Fail(NotConfigured());

  auto parsed = base::ParseURL(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "https" && parsed->scheme != "http")) {
    return base::Fail(base::Quote(url) +
                      " is not a usable control-plane URL; expected something like "
                      "https://zolmer.example.com");
  }
  base::URL u = *parsed;
  // Request paths start with a slash, so one trailing slash is taken off here: /base/ becomes
  // /base, and /base// becomes /base/.
  if (u.path.ends_with('/')) {
    u.path.pop_back();
    if (u.raw_path.ends_with('/')) {
      u.raw_path.pop_back();
    } else {
      // The escaped form does not end in a plain slash and no longer matches the shortened path,
      // so it is dropped and the path is escaped afresh.
      u.raw_path.clear();
    }
  }
  // A query or fragment would otherwise stand between the base and the request path.
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();

  // The constructor is private and open to this friend function, but not to make_unique.
  auto client = std::unique_ptr<Client>(new Client());
  client->base_ = u;
  client->base_url_ = URLText(u);
  client->token_ = token;
  // The cache goes into the directory of the configuration file, so another configuration
  // directory means another cache.
  client->cache_path_ = (std::filesystem::path(*path).parent_path() / "mcp-agent.json").string();
  client->http_ = std::make_unique<Client::Transport>();
  return client;
}

}  // namespace zolmer::mcp
