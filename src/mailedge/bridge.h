#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "mailedge/session.h"

namespace zolmer::mailedge {

// The reply for every failure to reach or use the control plane: 451 4.3.0.
smtp::Reply BridgeUnavailable();

// The SMTP reply for an answer of the control plane other than the expected success.
smtp::Reply SMTPStatus(int http_status);

// BridgeClient speaks the mail bridge's HTTP protocol to the control plane with libcurl. Its
// calls block for at most the timeout; one client serves every session at once and keeps up to
// 20 idle connections for reuse.
class BridgeClient : public Bridge {
 public:
  // The URL must be absolute http or https without user information, query or fragment; a path
  // is put in front of every request path.
  static base::Result<std::unique_ptr<BridgeClient>> New(std::string_view url, std::string token,
                                                         base::Duration timeout);
  ~BridgeClient() override;

  std::optional<smtp::Reply> Admit(const std::string& recipient,
                                   std::int64_t declared_size) override;
  std::optional<smtp::Reply> Ingest(const std::string& sender, const std::string& recipient,
                                    const std::string& message) override;
  // Nothing when the control plane's readiness answers 200.
  base::Result<void> Ready();

 private:
  struct Handle;
  BridgeClient(std::string origin, std::string base_path, std::string token,
               base::Duration timeout);
  // One exchange: the answer's status, or the failure to get one.
  base::Result<int> Exchange(std::string_view method, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string* body);
  std::unique_ptr<Handle> TakeHandle();
  void PutHandle(std::unique_ptr<Handle> h);

  const std::string origin_;     // scheme://host
  const std::string base_path_;  // without trailing "/"
  const std::string token_;
  const base::Duration timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace zolmer::mailedge
