#include "cmd/zolmer/healthcheck.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "base/quote.h"
#include "base/stdio.h"
#include "base/strings.h"

namespace zolmer::cmd {
namespace {

constexpr std::string_view kDefaultTarget = "http://127.0.0.1:8080/healthz";

// What the header callback has seen of the exchange so far.
struct Exchange {
  long code = 0;
  std::string status;  // the text after the protocol in the latest status line
  bool location = false;
  bool final_headers = false;
};

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Tracks status lines; at the end of the final response's header block it stops the transfer,
// so the body is never read (and a slow or endless body cannot hold the probe).
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->status = std::string(rest);
    ex->code = std::strtol(ex->status.c_str(), nullptr, 10);
    ex->location = false;
  } else if (line.size() > 9 && base::EqualFoldASCII(line.substr(0, 9), "location:")) {
    ex->location = true;
  } else if (line.empty()) {
    const bool interim = ex->code >= 100 && ex->code < 200;
    const bool followed = IsRedirect(ex->code) && ex->location;
    if (!interim && !followed) {
      ex->final_headers = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int Healthcheck(const std::vector<std::string>& args) {
  const std::string target =
      !args.empty() && !args[0].empty() ? args[0] : std::string(kDefaultTarget);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    base::WriteStderr("zolmer healthcheck: cannot start an HTTP client\n");
    return 1;
  }
  Exchange ex;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Behind an HTTPS proxy (https_proxy in the environment) the proxy's answer to CONNECT would
  // reach OnHeader first, and its "200 Connection established" be taken for the final status.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);

  // Stopping after the final headers is how the exchange ends normally, not a failure.
  if (!ex.final_headers) {
    const std::string why =
        error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    base::WriteStderr("zolmer healthcheck: Get " + base::Quote(target) + ": " + why + "\n");
    return 1;
  }
  if (ex.code != 200) {
    base::WriteStderr("zolmer healthcheck: " + target + " returned " + ex.status + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zolmer::cmd
