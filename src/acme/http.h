#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace zolmer::acme {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Headers an ACME client reads; empty when absent.
  std::string content_type;
  std::string location;
  std::string replay_nonce;
  std::optional<base::Duration> retry_after;  // from a delay in seconds
};

struct HttpClientOptions {
  // PEM file of certificate authorities trusted beside the system's roots.
  std::string ca_file;
  std::string user_agent = "zolmer-acme";
  // Limit of one whole exchange, connection included.
  base::Duration timeout = std::chrono::seconds(30);
  std::size_t max_body = 1 << 20;
  // Plain http:// URLs too (test servers' management interfaces only).
  bool allow_http = false;
};

// A blocking HTTPS client (libcurl) for the few exchanges of an ACME client. It follows no
// redirects, and keeps a few connections open for the next exchanges with the same server. Safe
// to use from several threads at once. Never call it on an I/O thread.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; the context's deadline and cancellation end it early. A body is sent with
  // content_type when method is POST.
  base::Result<HttpResponse> Do(const base::Context& ctx, std::string_view method,
                                const std::string& url, std::string_view body = {},
                                std::string_view content_type = {},
                                std::string_view accept = {}) const;

 private:
  struct Handles;
  HttpClientOptions options_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace zolmer::acme
