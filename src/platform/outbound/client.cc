/*
 * Sends HTTP requests through libcurl to destinations that are checked first, and holds the
 * address rules for such checks. Do validates the request, resolves the host once, applies the
 * refuse rule to the addresses and pins the first one, then runs a blocking curl transfer on the
 * calling thread. The callbacks OpenSocket, OnHeader, OnBody and OnProgress share one Transfer on
 * Do's stack, where they collect the response and note why they stopped. Do reads those flags
 * together with curl's result code to choose between an answer, an answer with a broken body, and
 * an error.
 */
#include "platform/outbound/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "dns/resolver.h"

namespace zolmer::platform::outbound {

const base::Error kDestinationRefused = base::Error::New("destination refused");
const base::Error kDestinationUnresolved = base::Error::New("destination did not resolve");

// A header that is present with an empty value gives the same result as one that is absent.
std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

namespace {

std::vector<base::IPPrefix> ParseNetworks() {
  static constexpr const char* kNetworks[] = {
      "0.0.0.0/8",      "100.64.0.0/10", "192.0.0.0/24",    "192.0.2.0/24",
      "192.88.99.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
      "240.0.0.0/4",    "2001::/23",     "2001:db8::/32",
  };
  std::vector<base::IPPrefix> out;
  for (const char* text : kNetworks) {
    auto p = base::IPPrefix::Parse(text);
    if (!p) std::abort();  // a typo in the table above
    out.push_back(*p);
  }
  return out;
}

// The address a connection to ip reaches, as far as the rules care: an IPv4-mapped address is
// its IPv4 address, and so is one under the well-known NAT64 prefix (64:ff9b::/96), which a
// translator on an IPv6-only network turns into the embedded IPv4 address, private ones included.
base::IPAddr Plain(const base::IPAddr& ip) {
  const base::IPAddr a = ip.WithoutZone().Unmap();
  static const base::IPPrefix kNAT64 = *base::IPPrefix::Parse("64:ff9b::/96");
  if (!kNAT64.Contains(a)) return a;
  const std::uint8_t* b = a.bytes();
  return base::IPAddr::V4({b[12], b[13], b[14], b[15]});
}

}  // namespace

const std::vector<base::IPPrefix>& ReservedNetworks() {
  // Parsed on the first call; C++ makes this initialisation happen once even when several threads
  // arrive together.
  static const std::vector<base::IPPrefix> networks = ParseNetworks();
  return networks;
}

bool IsReserved(const base::IPAddr& ip) {
  const base::IPAddr a = Plain(ip);
  for (const auto& p : ReservedNetworks()) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool UnsafeIP(const base::IPAddr& ip) {
  const base::IPAddr a = Plain(ip);
  // An address that holds no value is refused, so a failed parse cannot slip through as
  // acceptable.
  if (!a.valid()) return true;
  return a.IsLoopback() || a.IsPrivate() || a.IsUnspecified() || a.IsLinkLocal() ||
         a.IsMulticast() || IsReserved(a);
}

bool UnsafeProviderIP(const base::IPAddr& ip) {
  const base::IPAddr a = Plain(ip);
  if (!a.valid()) return true;
  return a.IsUnspecified() || a.IsLinkLocal() || a.IsMulticast() || IsReserved(a);
}

namespace {

// Must run before the first easy handle is made; call_once keeps concurrent first requests from
// initialising libcurl at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get": how the failed operation is named in error texts.
std::string OpName(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool CleanHeaderText(std::string_view s) {
  // CR or LF would end the header line early and start another, and NUL would cut the C string
  // handed to curl. The explicit length 3 is needed to keep the NUL in the search set.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Converts through text, which drops an IPv6 scope id; Plain removes zones as well, so the
// comparison in OpenSocket is unaffected. Families other than IPv4 and IPv6 give nullopt.
std::optional<base::IPAddr> SockaddrIP(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  auto ip = base::IPAddr::Parse(text);
  if (!ip) return std::nullopt;
  return *ip;
}

// What the callbacks of one transfer share.
struct Transfer {
  const base::Context* ctx = nullptr;
  const ClientOptions* options = nullptr;
  base::IPAddr pinned;
  bool stray_connect = false;  // curl tried an address other than the checked one

  Response response;
  bool headers_done = false;  // the final status line and its headers are in
  // Set when OnBody ends the transfer itself, so that Do can tell this write error from a real
  // one.
  bool stopped_at_limit = false;
  // Runs over the whole transfer: interim answers count too, and a new status line does not reset
  // it.
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
};

// curl calls this to create the socket for a connection, which makes it the last point where the
// address can be compared with the pinned one. Both sides go through Plain, so 64:ff9b::a00:1
// matches a pinned 10.0.0.1. On a mismatch no socket is made, and stray_connect lets Do report a
// refusal instead of a general connection error.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = SockaddrIP(&addr->addr);
  if (!ip || Plain(*ip) != Plain(t->pinned)) {
    t->stray_connect = true;
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// curl passes one complete header line per call, the status line and the closing blank line
// included. Returning less than n makes curl abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > t->options->max_header_bytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are forgotten.
    t->response.headers.clear();
    const auto space = line.find(' ');
    t->response.status = space == std::string_view::npos
                             ? 0
                             : std::atoi(std::string(line.substr(space + 1)).c_str());
  } else if (line.empty()) {
    // A blank line after an interim status such as 103 ends only that block; the final answer is
    // still to come.
    if (t->response.status >= 200) t->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(Header{std::string(base::TrimSpace(line.substr(0, colon))),
                                         std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes stored, a chunk of 5 leaves room for 2: those are kept and the body is marked truncated.
  // A body that ends exactly at the limit is not.
  const std::size_t room = t->options->max_body - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    t->stopped_at_limit = true;
    return 0;  // stop reading: the answer is decided by its status
  }
  t->response.body.append(data, n);
  return n;
}

// Brings cancellation into the blocking transfer: curl calls this regularly, and a non-zero result
// ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->StopToken().stop_requested() ? 1 : 0;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    if (!options_.resolve) {
      // Held by shared_ptr because std::function needs a copyable callable; copies of the function
      // share one resolver.
      auto resolver = std::make_shared<dns::Resolver>();
      options_.resolve = [resolver](const base::Context& ctx, std::string_view host) {
        return resolver->LookupIP(ctx, host);
      };
    }
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& request) override {
    // Taken before the name lookup, so the time spent resolving counts against options_.timeout.
    const auto started = std::chrono::steady_clock::now();
    const std::string op = OpName(request.method);
    auto fail = [&](const base::Error& cause) {
      return base::Fail(
          base::Error::Wrap(op + " " + base::Quote(request.url) + ": " + cause.message(), cause));
    };
    auto fail_text = [&](std::string text) { return fail(base::Error::New(std::move(text))); };

    // The method ends up in the request line, where a space or line break would change how the
    // line is split.
    if (request.method.empty() || !CleanHeaderText(request.method) ||
        request.method.find(' ') != std::string::npos) {
      return fail_text("invalid method");
    }
    auto url = base::ParseURL(request.url);
    if (!url) return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
      return fail_text("unsupported protocol scheme " + base::Quote(url->scheme));
    }
    const std::string host = url->Hostname();
    if (host.empty()) return fail_text("no host in request URL");
    for (const auto& h : request.headers) {
      if (h.name.empty() || !CleanHeaderText(h.name) || h.name.find(':') != std::string::npos ||
          !CleanHeaderText(h.value)) {
        return fail_text("invalid header field " + base::Quote(h.name));
      }
    }
    if (auto err = ctx.Err()) return fail(*err);

    // Resolve once; the check and the connection use the same answer, so the name cannot be
    // pointed elsewhere in between.
    std::vector<base::IPAddr> addrs;
    // An address written in the URL skips the lookup but still passes through the refuse rule
    // below.
    const bool literal = base::IPAddr::Parse(host).has_value();
    if (literal) {
      addrs.push_back(*base::IPAddr::Parse(host));
    } else {
      auto got = options_.resolve(ctx, host);
      if (!got) return fail(got.error());
      addrs = std::move(*got);
    }
    if (options_.refuse) {
      for (const auto& a : addrs) {
        if (options_.refuse(a)) {
          return fail(base::Error::Wrap(options_.refused_text, kDestinationRefused));
        }
      }
    }
    if (addrs.empty())
      return fail(base::Error::Wrap(options_.unresolved_text, kDestinationUnresolved));
    const base::IPAddr pinned = addrs.front();

    std::string port = url->Port();
    // The pin entry for curl is matched by host and port, so the default port has to be spelled
    // out.
    if (port.empty()) port = url->scheme == "https" ? "443" : "80";

    auto remaining = options_.timeout - std::chrono::duration_cast<base::Duration>(
                                            std::chrono::steady_clock::now() - started);
    bool deadline_bound = false;  // the context's deadline comes before the client's time-out
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
      // The shorter limit wins. With a 10 s time-out and 2 s spent resolving, 8 s remain; a
      // context with 3 s left lowers that to 3 s and sets deadline_bound, so that a time-out is
      // later reported as the context's.
      if (left < remaining) {
        remaining = left;
        deadline_bound = true;
      }
    }
    if (remaining <= base::Duration::zero()) return fail(base::kDeadlineExceeded);
    // At least 1, because less than a millisecond rounds down to 0, which curl takes as no
    // time-out.
    const long timeout_ms = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count()));

    GlobalInit();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail_text("cannot start an HTTP client");
    struct Cleanup {
      CURL* curl;
      curl_slist* headers = nullptr;
      curl_slist* resolve = nullptr;
      ~Cleanup() {
        // The handle goes first: curl does not copy the two lists, so they must outlive it. Being
        // a destructor, this covers each return below.
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
      }
    } cleanup{curl};

    Transfer t;
    t.ctx = &ctx;
    t.options = &options_;
    t.pinned = pinned;
    char error[CURL_ERROR_SIZE] = {};

    const std::string target = request.url;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // Keeps curl from using signals for time-outs, which would not work with requests on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty string also overrides proxy settings from the environment. Through a proxy, the
    // connection would go to the proxy's address and not to the pinned one.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A redirect target would not have been through the checks above, so a 3xx is handed back as
    // the answer.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           options_.connect_timeout)
                                           .count()));
    const long keepalive = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.keepalive).count());
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, keepalive);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this OnProgress would not run and a cancelled
    // context would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!literal) {
      const std::string addr =
          pinned.is6() ? "[" + pinned.WithoutZone().String() + "]" : pinned.String();
      const std::string entry = host + ":" + port + ":" + addr;
      cleanup.resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(curl, CURLOPT_RESOLVE, cleanup.resolve);
    }

    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // The explicit size lets the body contain NUL bytes. POSTFIELDS keeps only the pointer, so
      // request.body must stay unchanged until the transfer ends. It also selects POST, and
      // CUSTOMREQUEST replaces just the method word.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    bool has_content_type = false;
    for (const auto& h : request.headers) {
      if (base::EqualFoldASCII(h.name, "Content-Type")) has_content_type = true;
      // To curl "X-Tag:" means removing the header, while "X-Tag;" sends it with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());
    }
    // curl would otherwise add these on its own.
    cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");
    if (!has_content_type && request.method != "GET" && request.method != "HEAD") {
      cleanup.headers = curl_slist_append(cleanup.headers, "Content-Type:");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);

    const CURLcode rc = curl_easy_perform(curl);

    // Tested first, as curl's own result would describe the refused socket as a mere connection
    // failure.
    if (t.stray_connect) {
      return fail(base::Error::Wrap(options_.refused_text, kDestinationRefused));
    }
    const std::string why = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
    // A time-out set from the context's deadline, or a stop by the progress callback, is the
    // context ending.
    std::optional<base::Error> ctx_err;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      ctx_err = ctx.Err().value_or(base::kCanceled);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) {
      ctx_err = base::kDeadlineExceeded;
    }
    // From here on the status and headers stand, so a later failure goes into body_error and the
    // call still succeeds. The write error that OnBody causes at the limit is expected and is not
    // recorded as a failure.
    if (t.headers_done && !t.headers_too_large) {
      if (rc != CURLE_OK && !(t.stopped_at_limit && rc == CURLE_WRITE_ERROR)) {
        t.response.body_error = ctx_err.value_or(base::Error::New(why));
      }
      return std::move(t.response);
    }
    if (t.headers_too_large) return fail_text("response headers too large");
    if (ctx_err) return fail(*ctx_err);
    // curl finished without an error, but no final status followed by a blank line came through
    // OnHeader.
    if (rc == CURLE_OK) return fail_text("malformed HTTP response");
    return fail_text(why);
  }

 private:
  ClientOptions options_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace zolmer::platform::outbound
