/*
 * Carries mail decisions to the control plane over HTTP and turns its answers into SMTP replies.
 * Admit and Ingest build their headers and go through Exchange, which borrows a pooled curl
 * handle, runs one blocking request and yields just the status; the expected success becomes an
 * empty optional and other statuses go through SMTPStatus. Failures without a status become the
 * temporary 451 reply, so the sending server may try again. The idle pool is the state calls share
 * and change, and its mutex is not held during a transfer, so sessions can run theirs side by
 * side.
 */
#include "mailedge/bridge.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"

namespace zolmer::mailedge {
namespace {

// A handle returned when this many are idle is destroyed, and its connections close with it.
constexpr std::size_t kMaxIdle = 20;
constexpr std::size_t kDrainBytes = 4096;

const base::Error kBadURL = base::Error::New(
    "ZOLMER_MAIL_BRIDGE_URL must be an absolute HTTP(S) URL without credentials, query, or "
    "fragment");

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Returning less than it was given makes libcurl end the transfer with CURLE_WRITE_ERROR, which
// Exchange accepts once a status has arrived. The count is kept across calls: chunks of 3000 and
// 2000 bytes add up to 5000, so the second one stops the transfer.
std::size_t Discard(char*, std::size_t size, std::size_t n, void* userdata) {
  auto* seen = static_cast<std::size_t*>(userdata);
  *seen += size * n;
  // Past the first few kilobytes the answer is not worth reading: the transfer stops, and the
  // connection with it.
  if (*seen > kDrainBytes) return 0;
  return size * n;
}

bool SafeHeaderValue(std::string_view v) {
  // The length 3 is given because the NUL would otherwise end the set after CR and LF.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Owns one easy handle. Open connections live inside it, so keeping the handle is what keeps them
// for reuse.
struct BridgeClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

smtp::Reply BridgeUnavailable() {
  return smtp::Temporary(451, 3, 0, "temporary mail system failure");
}

// Permanent replies make the sender give up, temporary ones let it try again. A 401 concerns this
// service's own token and not the message, so it is temporary. 507 has its own case ahead of the
// rule for 500 and above, which would make it temporary too. A success code the caller did not
// expect, such as 200 for Admit, ends in the default as 554.
smtp::Reply SMTPStatus(int status) {
  switch (status) {
    case 400:
      return smtp::Permanent(554, 6, 0, "message rejected");
    case 401:
      return BridgeUnavailable();
    case 402:
    case 403:
      return smtp::Permanent(550, 7, 1, "recipient unavailable");
    case 404:
    case 410:
      return smtp::Permanent(550, 1, 1, "recipient address rejected");
    case 409:
    case 507:
      return smtp::Permanent(552, 2, 2, "mailbox quota exceeded");
    case 413:
      return smtp::Permanent(552, 3, 4, "Maximum message size exceeded");
    case 429:
      return smtp::Temporary(452, 7, 0, "recipient temporarily rate limited");
    default:
      if (status >= 500) return BridgeUnavailable();
      return smtp::Permanent(554, 0, 0, "message rejected");
  }
}

base::Result<std::unique_ptr<BridgeClient>> BridgeClient::New(std::string_view url,
                                                              std::string token,
                                                              base::Duration timeout) {
  // A local static is set up once even when threads race here, and before the first client can
  // create a handle.
  static CurlInit init;
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty() || !u->opaque.empty()) {
    return base::Fail(kBadURL);
  }
  // "/prefix//" becomes "/prefix" and "/" becomes empty, so request paths, which start with "/",
  // join without a doubled slash.
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string host = u->host;
  // A colon in host may just come before a port; one in Hostname() as well means an IPv6 address,
  // which needs brackets in a URL. The last test keeps existing brackets from being doubled.
  if (host.find(':') != std::string::npos && u->Hostname().find(':') != std::string::npos &&
      host.front() != '[') {
    host = "[" + host + "]";
  }
  return std::unique_ptr<BridgeClient>(
      new BridgeClient(u->scheme + "://" + host, std::move(path), std::move(token), timeout));
}

BridgeClient::BridgeClient(std::string origin, std::string base_path, std::string token,
                           base::Duration timeout)
    : origin_(std::move(origin)),
      base_path_(std::move(base_path)),
      token_(std::move(token)),
      timeout_(timeout) {}

BridgeClient::~BridgeClient() = default;

// Takes the handle returned last, whose connection is the likeliest to be still open. A new handle
// is made outside the lock, and its curl may be null, which Exchange checks.
std::unique_ptr<BridgeClient::Handle> BridgeClient::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  return h;
}

void BridgeClient::PutHandle(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
}

base::Result<int> BridgeClient::Exchange(
    std::string_view method, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body) {
  // Checked before a handle is taken, so a bad value costs no connection and nothing is sent.
  for (const auto& [name, value] : headers) {
    if (!SafeHeaderValue(value)) {
      return base::Fail("mail bridge: header " + name + " holds a line break or NUL");
    }
  }
  auto h = TakeHandle();
  if (h->curl == nullptr) return base::Fail("mail bridge: cannot create an HTTP handle");
  CURL* curl = h->curl;
  // Clears the options of the previous request, including its pointer to a counter that is gone by
  // now, but keeps the open connections.
  curl_easy_reset(curl);
  const std::string url = origin_ + base_path_ + std::string(path);
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  // Connecting gets at most 5 seconds of the total: a timeout of 10 s gives 5000, one of 1 s gives
  // 1000.
  const long connect_ms = static_cast<long>(std::min<long long>(total_ms, 5000));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
  // transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zolmer-mail-edge/1");
  std::size_t seen = 0;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets a message contain NUL bytes. libcurl does not copy the data set
    // below, so body must stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // libcurl would add these on its own; the control plane reads neither.
  list = curl_slist_append(list, "Expect:");
  if (body == nullptr && method != "GET") {
    list = curl_slist_append(list, "Content-Type:");
  }
  // The list is not copied either, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A body cut short on purpose still leaves a complete answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status > 0)) {
    return base::Fail(std::string("mail bridge: ") + curl_easy_strerror(rc));
  }
  // Only an exchange that got an answer returns its handle; on failure h is destroyed here along
  // with its connection.
  PutHandle(std::move(h));
  return static_cast<int>(status);
}

// An empty optional means the recipient is accepted, and 204 is the only status that gives it. A
// size of zero or less counts as undeclared and leaves the header out.
std::optional<smtp::Reply> BridgeClient::Admit(const std::string& recipient,
                                               std::int64_t declared_size) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token_},
                                                              {"X-Zolmer-Envelope-To", recipient}};
  if (declared_size > 0)
    headers.emplace_back("X-Zolmer-Message-Size", std::to_string(declared_size));
  auto status = Exchange("POST", "/internal/v1/mail/admit", headers, nullptr);
  if (!status) return BridgeUnavailable();
  if (*status == 204) return std::nullopt;
  return SMTPStatus(*status);
}

// Only 202 means the message was taken over. The null sender is trimmed to an empty value, and its
// header is still sent.
std::optional<smtp::Reply> BridgeClient::Ingest(const std::string& sender,
                                                const std::string& recipient,
                                                const std::string& message) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + token_},
      {"Content-Type", "message/rfc822"},
      {"X-Zolmer-Envelope-From", std::string(base::TrimSpace(sender))},
      {"X-Zolmer-Envelope-To", recipient}};
  auto status = Exchange("POST", "/internal/v1/mail/ingest", headers, &message);
  if (!status) return BridgeUnavailable();
  if (*status == 202) return std::nullopt;
  return SMTPStatus(*status);
}

base::Result<void> BridgeClient::Ready() {
  auto status = Exchange("GET", "/readyz", {}, nullptr);
  if (!status) return base::Fail(status.error());
  if (*status != 200)
    return base::Fail("control readiness returned HTTP " + std::to_string(*status));
  return {};
}

}  // namespace zolmer::mailedge
