#pragma once
// The MCP server's client of the control plane's REST API: the base URL and workspace key from
// flags, environment or the saved client configuration, JSON requests with the headers the API
// expects, readable errors for error answers, and the service-account token that temporary mail
// needs, cached beside the configuration.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace zolmer::mcp {

// What the tools need of the control plane. Each call sends body (JSON text, or none) and gives
// back the answer's body, empty when there was none; an answer of status 400 or more is an
// error (ApiStatus tells its status).
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  // With the workspace key.
  virtual base::Result<std::string> API(const base::Context& ctx, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& body) = 0;
  // With the temporary-mail token.
  virtual base::Result<std::string> Mail(const base::Context& ctx, std::string_view method,
                                         std::string_view path,
                                         const std::optional<std::string>& body) = 0;
};

// The error of an answer with status 400 or more: its text is the control plane's own message,
// or "the control plane returned HTTP <status>".
base::Error ApiError(int status, std::string detail);
// The status of the API error err is or wraps, or 0.
int ApiStatus(const base::Error& err);
// The error text for an error answer's body.
std::string ApiErrorText(std::string_view body);

// Largest answer body read; the rest is left unread.
inline constexpr std::size_t kMaxAnswerBytes = 4 << 20;

// The error to show when setting up mail access failed.
base::Error MailSetupError(const base::Error& err);

// The control plane's base URL for a relay URL, or "".
std::string ControlURLFromRelay(std::string_view relay);

// A fresh idempotency key: 32 lower-case hexadecimal characters.
base::Result<std::string> RandomKey();

class Client final : public ControlPlane {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<std::string> API(const base::Context& ctx, std::string_view method,
                                std::string_view path,
                                const std::optional<std::string>& body) override;
  base::Result<std::string> Mail(const base::Context& ctx, std::string_view method,
                                 std::string_view path,
                                 const std::optional<std::string>& body) override;

  // The base URL's text form, without a trailing slash.
  const std::string& base_url() const { return base_url_; }
  const std::string& cache_path() const { return cache_path_; }

  // The one place that talks HTTP.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               std::string_view path, const std::string& bearer,
                               const std::optional<std::string>& body);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const std::string&, const std::string&,
                                                         const std::string&);
  Client() = default;
  base::Result<std::string> ResolveMailToken(const base::Context& ctx);
  base::Result<std::string> MintMailToken(const base::Context& ctx);
  // The id of the workspace's enabled service account for temporary mail, or "" when there is
  // none or the list cannot be read.
  std::string FindMailServiceAccount(const base::Context& ctx);
  void SaveCache(const std::string& token);

  base::URL base_;
  std::string base_url_;
  std::string token_;
  std::string cache_path_;
  struct Transport;
  std::unique_ptr<Transport> http_;
  bool mail_resolved_ = false;
  std::string mail_token_;
  std::optional<base::Error> mail_err_;
};

// Finds the base URL and key (flag, then environment, then the saved configuration) and makes
// the client; the errors are those that end `zolmer mcp` before it reads anything.
base::Result<std::unique_ptr<Client>> NewClient(const std::string& url_flag,
                                                const std::string& token_flag,
                                                const std::string& config_flag);

}  // namespace zolmer::mcp
