// The automation API's authentication, error documents, body reader, idempotent execution,
// error table, pagination and audit.
#include "control/api.h"

#include "account/errors.h"
#include "account/rules.h"
#include "account/store.h"
#include "base/bcrypt.h"
#include "base/json_strict.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "control/pages.h"
#include "http/form.h"
#include "platform/webhooks/webhooks.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::control {
namespace {

constexpr std::string_view kProblemType = "application/problem+json";

// The deepest nesting of arrays and objects in text, strings skipped; stops counting once past
// the limit.
int NestingDepth(std::string_view text, int limit) {
  // This runs before parsing, so the text may be invalid: opening brackets are counted without
  // checking that the closing ones are of the same kind. With a limit of 2, "[[[" returns 3 at the
  // third bracket and the rest is not read.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash covers just the next character, so an escaped quote does not end the string
      // and brackets after it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The depth never drops below zero; otherwise stray closing brackets at the start would hide
      // the same number of levels later.
      --depth;
    }
  }
  return deepest;
}

// Takes finished text so that ExecuteAPIMutation can send the very body it has stored for a
// repeat.
void WriteProblemBody(Response& w, int status, const std::string& body) {
  w.header().Set("Content-Type", kProblemType);
  w.WriteHeader(status);
  w.Write(body);
}

std::string ProblemBody(const http::Request& r, std::string_view code, std::string_view message) {
  return base::JsonEncode(base::OrderedJson(APIProblemPayload(r, code, message))) + "\n";
}

}  // namespace

// A mutation that fails with this error is answered with 403 "forbidden", through the table in
// APIMutationError.
const base::Error kBeyondCaller =
    base::Error::New("api: a new key cannot hold scopes or networks beyond the calling key's");

// The flat error form, {"error": "text"}, which the authentication checks use; APIProblem writes
// the nested one with a code.
void APIErr(Response& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::JsonEncode(base::OrderedJson{{"error", std::string(message)}}) + "\n");
}

base::Json APIProblemPayload(const http::Request&, std::string_view code,
                             std::string_view message) {
  // Request ids are not stamped on requests yet, so requestId stays empty.
  return base::Json{
      {"error",
       {{"code", std::string(code)}, {"message", std::string(message)}, {"requestId", ""}}}};
}

void APIProblem(Response& w, const http::Request& r, int status, std::string_view code,
                std::string_view message) {
  WriteProblemBody(w, status, ProblemBody(r, code, message));
}

void APIWrite(Response& w, const base::OrderedJson& value) { WriteJSON(w, value); }

// Checks in turn that a key was sent, is known, has the scope, may be used from this address and
// belongs to a workspace that is not suspended. The first failure writes the complete response, so
// a caller that gets nullopt must return without writing anything.
std::optional<APICaller> APIAuthScope(Server& s, Response& w, const http::Request& r,
                                      std::string_view scope) {
  std::string_view header = r.header.Get("Authorization");
  std::string_view raw;
  // The scheme is case-sensitive: "bearer abc" leaves raw empty and is reported as a missing key,
  // not an invalid one.
  if (header.starts_with("Bearer ")) raw = base::TrimSpace(header.substr(7));
  if (raw.empty()) {
    APIErr(w, 401, "missing API key — pass Authorization: Bearer <key>");
    return std::nullopt;
  }
  auto keyed = s.store()->AccountByKey(raw);
  if (!keyed) {
    APIErr(w, 401, "invalid or expired API key");
    return std::nullopt;
  }
  if (!keyed->key.HasScope(scope)) {
    APIErr(w, 403, "API key lacks " + std::string(scope) + " scope");
    return std::nullopt;
  }
  if (!keyed->key.AllowsIP(ClientIP(r))) {
    APIErr(w, 403, "API key is not allowed from this network");
    return std::nullopt;
  }
  if (keyed->account.suspended) {
    APIErr(w, 403, "workspace is suspended");
    return std::nullopt;
  }
  return APICaller{std::move(keyed->account), std::move(keyed->key)};
}

std::optional<APICaller> APIAuth(Server& s, Response& w, const http::Request& r) {
  return APIAuthScope(s, w, r, "api:read");
}

// The values reach the caller through fill; the result is the body as received, the form in which
// ExecuteAPIMutation takes it for its request hash. Size and nesting are limited before the parser
// sees the text.
base::Result<std::string> ReadAPIJSON(const http::Request& r, std::string_view type_name,
                                      std::initializer_list<std::string_view> declared,
                                      const std::function<void(base::JsonFields&)>& fill) {
  const std::string& body = BodyOf(r);
  if (body.size() > kMaxAPIBody) {
    return base::Fail("request body exceeds " + std::to_string(kMaxAPIBody) + " bytes");
  }
  if (NestingDepth(body, kMaxAPIDepth) > kMaxAPIDepth) {
    return base::Fail("json: nesting deeper than " + std::to_string(kMaxAPIDepth) + " levels");
  }
  auto scan = base::ScanJsonValue(body, true);
  // If no complete value is found, the whole body goes to the parser, which then supplies the
  // error. For "{} {}" the first object is parsed alone and the second, left in rest, causes the
  // refusal.
  std::string_view first = body;
  std::string_view rest;
  if (scan.state == base::JsonScan::kComplete) {
    first = std::string_view(body).substr(0, scan.end);
    rest = std::string_view(body).substr(scan.end);
  }
  auto value = base::JsonParse(first);
  if (!value) return base::Fail(value.error());
  if (!base::TrimSpace(rest).empty()) return base::Fail("request must contain one JSON object");
  // fill is not called in this case, so the caller's variables keep the values they had.
  if (value->is_null()) return body;  // null decodes to the empty record
  if (!value->is_object()) return base::Fail(base::JsonNotObject(*value, type_name));
  if (auto unknown = base::JsonUnknownKey(*value, declared)) return base::Fail(*unknown);
  base::JsonFields fields(*value, type_name);
  fill(fields);
  // fill returns nothing, so its errors are picked up here. Some of the caller's variables may
  // already be set by then and must not be used after a failure.
  if (fields.error()) return base::Fail(*fields.error());
  return body;
}

// The first matching row wins, and an error found in no row becomes a 500. The status also decides
// what ExecuteAPIMutation does: below 500 the refusal is stored and shown with the error's own
// message, so a new error missing here loses both.
std::pair<int, std::string_view> APIMutationError(const base::Error& err) {
  namespace a = account;
  namespace m = product::tempmail;
  namespace hook = platform::webhooks;
  struct Row {
    int status;
    std::string_view code;
    std::vector<const base::Error*> errors;
  };
  static const Row kRows[] = {
      {404, "not_found", {&a::kNotFound, &hook::kWebhookNotFound, &m::kMailboxNotFound}},
      {409,
       "conflict",
       {&a::kNameTaken, &a::kDomainTaken, &a::kEmailTaken, &a::kTunnelLimit,
        &a::kIdempotencyConflict, &m::kAddressReserved, &m::kActiveMailboxQuota}},
      {402, "plan_required", {&a::kPlanFeature}},
      {403, "forbidden", {&m::kMailAccessDenied, &kBeyondCaller}},
      {410, "expired", {&m::kMailboxExpired}},
      {429, "rate_limited", {&m::kMessageRateLimit}},
      {507, "storage_quota", {&m::kMailStorageQuota}},
      {413, "message_too_large", {&m::kMessageTooLarge}},
      {400,
       "invalid_request",
       {&a::kInvalidTokenPolicy, &a::kInvalidDomain, &a::kInvalidEmail, &hook::kInvalidEndpoint,
        &m::kInvalidMailDomain, &m::kInvalidLocalPart, &m::kLocalPartReserved,
        &m::kInvalidMailboxLifetime, &m::kMalformedMessage,
        // A password bcrypt would cut short (a route's basic-auth password).
        &base::kBcryptPasswordTooLong, &base::kBcryptPasswordHasNUL}},
  };
  for (const auto& row : kRows) {
    for (const auto* e : row.errors) {
      if (err.Is(*e)) return {row.status, row.code};
    }
  }
  return {500, "internal_error"};
}

// Reserves the key, runs the mutation, records its outcome and only then answers, so that a repeat
// of the same request is served from the record and does not make the change twice.
void ExecuteAPIMutation(Server& s, Response& w, const http::Request& r, std::string_view account_id,
                        std::string_view raw_body, const APIMutation& mutation) {
  const std::string key(base::TrimSpace(r.header.Get("Idempotency-Key")));
  // Both bounds are allowed and apply after trimming. A missing header counts as length 0 and is
  // refused here too.
  if (key.size() < 8 || key.size() > 128) {
    APIProblem(w, r, 400, "invalid_idempotency_key", "Idempotency-Key must be 8-128 characters");
    return;
  }
  auto records = account::As<account::IdempotencyStore>(s.store());
  if (!records) {
    APIProblem(w, r, 503, "idempotency_unavailable", "durable idempotency is unavailable");
    return;
  }
  // The scope lets the same key text be used separately for each account, method and path. The
  // body is only in the hash, so reusing a key with a different body is a conflict, not a new
  // request.
  std::string scope = std::string(account_id) + ":" + r.method + ":" + r.path;
  std::string hashed = r.method + "\n" + r.path + "\n";
  hashed.append(raw_body);
  const std::string hash = account::RequestHash(hashed);

  auto begun = records->BeginIdempotency(scope, key, hash);
  if (!begun) {
    if (begun.error().Is(account::kIdempotencyConflict)) {
      APIProblem(w, r, 409, "idempotency_conflict", "key was already used for a different request");
    } else if (begun.error().Is(account::kIdempotencyInProgress)) {
      w.header().Set("Retry-After", "1");
      APIProblem(w, r, 409, "request_in_progress", "the original request is still in progress");
    } else {
      APIProblem(w, r, 500, "idempotency_error", "could not reserve the request");
    }
    return;
  }
  // An unfinished original was already answered as an error above, so this is a recorded outcome;
  // it is sent again without calling mutation.
  if (!begun->started) {
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Idempotent-Replayed", "true");
    w.WriteHeader(begun->record.code);
    w.Write(begun->record.body);
    return;
  }

  auto outcome = mutation();
  if (!outcome) {
    auto [status, code] = APIMutationError(outcome.error());
    const std::string message =
        status < 500 ? outcome.error().message() : "the server could not complete the request";
    const std::string body = ProblemBody(r, code, message);
    // A refusal is recorded as the final answer for this key. A server error is passed to
    // FailIdempotency instead, so it is not recorded as the outcome.
    if (status < 500) {
      if (!records->CompleteIdempotency(scope, key, hash, status, body)) {
        APIProblem(w, r, 500, "idempotency_error", "could not commit the request outcome");
        return;
      }
    } else {
      (void)records->FailIdempotency(scope, key, hash);
    }
    WriteProblemBody(w, status, body);
    return;
  }
  // The encoder replaces what JSON cannot carry, so serialising a value never fails.
  const std::string body = base::JsonEncode(outcome->value) + "\n";
  // The change has already been made at this point. Without a record a repeat could not be
  // answered from it, so the client is told this instead of getting an ordinary success.
  if (!records->CompleteIdempotency(scope, key, hash, outcome->status, body)) {
    APIProblem(w, r, 500, "idempotency_error",
               "mutation committed but response replay could not be recorded");
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(outcome->status);
  w.Write(body);
}

// Values out of range fall back to the default and are not moved to the nearest bound: a limit of
// 0, 101 or "ten" gives 50, while 100 is kept. A negative offset gives 0.
std::pair<std::int64_t, std::int64_t> ParseLimitOffset(const http::Request& r) {
  auto limit = base::ParseNumber(http::FirstQueryValue(r.raw_query, "limit"));
  auto offset = base::ParseNumber(http::FirstQueryValue(r.raw_query, "offset"));
  std::int64_t l = (limit && *limit >= 1 && *limit <= 100) ? *limit : 50;
  // An offset too large to read is as good as none.
  std::int64_t o = (offset && *offset > 0) ? *offset : 0;
  return {l, o};
}

base::OrderedJson PageEnvelope(base::OrderedJson data, std::int64_t limit, std::int64_t offset,
                               std::size_t total) {
  // A default-constructed value is null; replacing it lets clients rely on "data" being an array
  // even when there are no rows.
  if (!data.is_array()) data = base::OrderedJson::array();
  // Assembled objects come out with sorted keys.
  base::OrderedJson pagination;
  // OrderedJson keeps the order of insertion, so the keys have to be added alphabetically here and
  // below.
  pagination["limit"] = limit;
  pagination["offset"] = offset;
  pagination["total"] = total;
  base::OrderedJson out;
  out["data"] = std::move(data);
  out["pagination"] = std::move(pagination);
  return out;
}

// Blank text means that no time was given and returns a default Time, not an error. Unreadable
// text and a past time share one error, which APIMutationError maps to 400; a time equal to now is
// accepted.
base::Result<base::Time> ParseOptionalTime(std::string_view text, base::Time now) {
  if (base::TrimSpace(text).empty()) return base::Time();
  auto t = base::ParseRFC3339(text);
  if (!t || t->Before(now)) return base::Fail(account::kInvalidTokenPolicy);
  return *t;
}

// The actor is the service account behind the key, so entries made with different keys of one
// account share a name. The webhook gets the same actor, action and target, but neither the client
// address nor the detail.
void APIAudit(Server& s, const account::Account& account, const account::Key& key,
              const http::Request& r, std::string_view action, std::string_view target,
              std::string_view detail) {
  const std::string actor = "service-account:" + key.service_account_id;
  s.store()->AddAudit(account.id, actor, action, target, ClientIP(r), detail);
  s.EmitWebhook(account.id, actor, action, target);
}

}  // namespace zolmer::control
