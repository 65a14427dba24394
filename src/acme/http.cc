#include "acme/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/strconv.h"
#include "base/strings.h"

namespace zolmer::acme {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::int64_t kMaxRetryAfterSeconds = 24 * 3600;

struct Exchange {
  const base::Context* ctx;
  std::size_t max_body;
  bool body_too_large = false;
  bool headers_too_large = false;
  std::size_t header_bytes = 0;
  HttpResponse response;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const std::size_t n = size * count;
  if (ex->response.body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const std::size_t n = size * count;
  ex->header_bytes += n;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  // A new status line (after a 100 Continue) starts the headers over.
  if (line.starts_with("HTTP/")) {
    ex->response = HttpResponse{.body = std::move(ex->response.body)};
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
  const std::string value(base::TrimSpace(line.substr(colon + 1)));
  if (name == "content-type") {
    ex->response.content_type = value;
  } else if (name == "location") {
    ex->response.location = value;
  } else if (name == "replay-nonce") {
    ex->response.replay_nonce = value;
  } else if (name == "retry-after") {
    // A date form is ignored: the caller's own pace applies then.
    if (auto secs = base::ParseInt(value, 10, 64); secs && *secs >= 0) {
      ex->response.retry_after = std::chrono::seconds(std::min(*secs, kMaxRetryAfterSeconds));
    }
  }
  return n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(arg)->ctx->Done() ? 1 : 0;
}

// Adds the certificates of the configured CA file to the connection's trust, beside the roots
// libcurl loaded.
CURLcode AddTrust(CURL*, void* ssl_ctx, void* arg) {
  const auto* file = static_cast<const std::string*>(arg);
  BIO* bio = BIO_new_file(file->c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

constexpr std::size_t kIdleHandles = 4;

}  // namespace

// Idle easy handles; each keeps its open connections for the next exchange that takes it.
struct HttpClient::Handles {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
  ~Handles() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, std::string_view method,
                                          const std::string& url, std::string_view body,
                                          std::string_view content_type,
                                          std::string_view accept) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const bool https = url.starts_with("https://");
  if (!https && !(options_.allow_http && url.starts_with("http://"))) {
    return base::Fail("acme: refusing a URL that is not https: " + url.substr(0, 200));
  }
  CURL* h = handles_->Take();
  if (h == nullptr) return base::Fail("acme: cannot start an HTTP client");
  // Back to the idle handles after a complete exchange; dropped after a failed one.
  struct Release {
    Handles& handles;
    CURL* h;
    bool keep = false;
    ~Release() {
      if (keep) {
        handles.Give(h);
      } else {
        curl_easy_cleanup(h);
      }
    }
  } release{*handles_, h};

  auto timeout = options_.timeout;
  if (auto deadline = ctx.Deadline()) {
    timeout = std::min<base::Duration>(timeout, *deadline - std::chrono::steady_clock::now());
  }
  const long timeout_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));

  Exchange ex{.ctx = &ctx, .max_body = options_.max_body};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  if (!content_type.empty()) add_header("Content-Type: " + std::string(content_type));
  if (!accept.empty()) add_header("Accept: " + std::string(accept));
  // No "Expect: 100-continue" round trip for small request bodies.
  add_header("Expect:");

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 15000L));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (https && !options_.ca_file.empty()) {
    // The callback edits the store of each connection, so no store may be shared between them.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddTrust) != CURLE_OK) {
      return base::Fail("acme: this HTTP client cannot add trusted certificates");
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.ca_file);
  }
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    return base::Fail("acme: unsupported method " + std::string(method));
  }

  const CURLcode rc = curl_easy_perform(h);
  const std::string where = std::string(method) + " " + url.substr(0, 200);
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return base::Fail(base::Error::Prefix("acme: " + where, *err));
    if (ex.body_too_large) return base::Fail("acme: " + where + ": response body too large");
    if (ex.headers_too_large) return base::Fail("acme: " + where + ": response headers too large");
    if (rc == CURLE_SSL_CACERT_BADFILE && !options_.ca_file.empty()) {
      return base::Fail("acme: no certificate could be read from " + options_.ca_file);
    }
    return base::Fail("acme: " + where + ": " +
                      (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
  release.keep = true;
  return std::move(ex.response);
}

}  // namespace zolmer::acme
