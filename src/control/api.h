#pragma once
// The automation API's shared machinery: bearer-key authentication, the two error documents,
// strict JSON bodies, idempotent mutations, the store-error table, pagination, optional expiry
// times and the audit entry of a mutation. The resources are in api_resources.cc.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "control/server.h"

namespace zolmer::control {

// The largest JSON body an API mutation reads.
inline constexpr std::size_t kMaxAPIBody = 65536;
// The deepest nesting of arrays and objects an API body may have.
inline constexpr int kMaxAPIDepth = 64;

// The caller of an authenticated API request.
struct APICaller {
  account::Account account;
  account::Key key;
};

// Authenticates the request's bearer key and checks the scope, then the key's networks, then
// the workspace's suspension; on a refusal the plain error document is already written.
std::optional<APICaller> APIAuthScope(Server& s, Response& w, const http::Request& r,
                                      std::string_view scope);
// APIAuthScope with "api:read".
std::optional<APICaller> APIAuth(Server& s, Response& w, const http::Request& r);

// The plain error document {"error": message} with Content-Type "application/json".
void APIErr(Response& w, int status, std::string_view message);
// The problem document {"error": {code, message, requestId}} as a value.
base::Json APIProblemPayload(const http::Request& r, std::string_view code,
                             std::string_view message);
// Writes the problem document with Content-Type "application/problem+json".
void APIProblem(Response& w, const http::Request& r, int status, std::string_view code,
                std::string_view message);

// Reads the request body as one JSON object with only the declared keys (matched exactly, else
// ignoring case) and hands it to fill; returns the raw bytes read. Refuses bodies over
// kMaxAPIBody bytes, nesting deeper than kMaxAPIDepth, and anything after the one value.
base::Result<std::string> ReadAPIJSON(const http::Request& r, std::string_view type_name,
                                      std::initializer_list<std::string_view> declared,
                                      const std::function<void(base::JsonFields&)>& fill);

// What a successful mutation answers.
struct APIOutcome {
  int status = 200;
  base::OrderedJson value;
};
using APIMutation = std::function<base::Result<APIOutcome>()>;

// Runs the mutation at most once per (workspace, method, path, Idempotency-Key) and writes the
// answer: the recorded one again for a repeat, a conflict for a different request under the same
// key, and "request in progress" while the first one runs.
void ExecuteAPIMutation(Server& s, Response& w, const http::Request& r, std::string_view account_id,
                        std::string_view raw_body, const APIMutation& mutation);

// The refusal of a new key or token that would hold more than the calling key (403 "forbidden").
extern const base::Error kBeyondCaller;

// The status and problem code of a mutation's error.
std::pair<int, std::string_view> APIMutationError(const base::Error& err);

// The query's limit (1-100, else 50) and offset (a non-negative number, else 0).
std::pair<std::int64_t, std::int64_t> ParseLimitOffset(const http::Request& r);
// The elements from offset up to offset + limit, never past the end.
template <typename T>
std::vector<T> Paginate(const std::vector<T>& list, std::int64_t limit, std::int64_t offset) {
  const auto total = static_cast<std::int64_t>(list.size());
  if (offset < 0 || limit <= 0 || offset >= total) return {};
  const std::int64_t end = offset + std::min(limit, total - offset);
  return std::vector<T>(list.begin() + offset, list.begin() + end);
}
// The page envelope: data and pagination {limit, offset, total}.
base::OrderedJson PageEnvelope(base::OrderedJson data, std::int64_t limit, std::int64_t offset,
                               std::size_t total);

// An optional expiry: blank is the zero time; otherwise an RFC 3339 time with a zone, not in the
// past (kInvalidTokenPolicy).
base::Result<base::Time> ParseOptionalTime(std::string_view text, base::Time now);

// The audit entry of an API mutation, by "service-account:" + the key's service account, and
// the outbound webhook event of the same action.
void APIAudit(Server& s, const account::Account& account, const account::Key& key,
              const http::Request& r, std::string_view action, std::string_view target,
              std::string_view detail);

// Writes value as the JSON answer of a read (status 200 unless set before).
void APIWrite(Response& w, const base::OrderedJson& value);

// The route rows of the resources, registered by Server::RegisterAutomationRoutes.
void RegisterAPIWorkspaceRoutes(Server& s, Routes& routes);
void RegisterAPIKeyRoutes(Server& s, Routes& routes);
void RegisterAPIDomainRoutes(Server& s, Routes& routes);
void RegisterAPIPolicyRoutes(Server& s, Routes& routes);
void RegisterAPIServiceAccountRoutes(Server& s, Routes& routes);
void RegisterAPIWebhookRoutes(Server& s, Routes& routes);

}  // namespace zolmer::control
