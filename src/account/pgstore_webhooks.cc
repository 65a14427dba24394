// PgStore: outbound webhook endpoints and their durable delivery queue. Claims lock one row with
// SKIP LOCKED under a 30-second lease, so dispatchers in any number of processes share the queue
// and never take the same delivery.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/log.h"

namespace zolmer::account {
namespace {

namespace webhooks = platform::webhooks;

constexpr std::chrono::seconds kClaimLease{30};
// Deliveries whose endpoint secret no longer opens are failed one by one inside a single claim;
// this bounds how many one claim gets through before it answers "no delivery due".
constexpr int kMaxUnopenableInOneClaim = 100;

// The database keeps microseconds. A row is due when its stored time is at or before now, which
// for a finer now is the microsecond below it; a lease has run out when it lies before now, which
// is before the microsecond above it.
base::Time Floor(base::Time t) { return t.Truncate(std::chrono::microseconds(1)); }
base::Time Ceil(base::Time t) {
  const base::Time f = Floor(t);
  return f == t ? f : f + std::chrono::microseconds(1);
}

std::string SecretLabel(std::string_view endpoint_id) {
  return fmt::format("webhook-endpoint:{}", endpoint_id);
}

PgParam TextList(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<std::string>> ReadTextList(const PgRows& rows, int row, int col) {
  std::vector<std::string> out;
  if (rows.IsNull(row, col)) return out;
  auto parsed = nlohmann::json::parse(rows.Text(row, col), nullptr, false);
  if (!parsed.is_array()) return base::Fail("postgres: unexpected array value");
  for (const auto& item : parsed) {
    if (!item.is_string()) return base::Fail("postgres: unexpected array element");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// id, account_id, url, events, disabled, failure_count, created_at from column `first` on.
constexpr std::string_view kEndpointColumns =
    "e.id, e.account_id, e.url, array_to_json(e.events)::text, e.disabled, e.failure_count, "
    "e.created_at";

base::Result<webhooks::Endpoint> ReadEndpoint(const PgRows& rows, int r, int first) {
  webhooks::Endpoint e{.id = rows.Str(r, first),
                       .account_id = rows.Str(r, first + 1),
                       .url = rows.Str(r, first + 2),
                       .disabled = rows.Bool(r, first + 4)};
  auto events = ReadTextList(rows, r, first + 3);
  if (!events) return base::Fail(events.error());
  e.events = std::move(*events);
  auto failures = rows.Int(r, first + 5);
  if (!failures) return base::Fail(failures.error());
  e.failure_count = static_cast<int>(*failures);
  auto created = pgsql::ReadTime(rows, r, first + 6);
  if (!created) return base::Fail(created.error());
  e.created_at = *created;
  return e;
}

// id, endpoint_id, account_id, event_id, event_type, status, attempts, response_code,
// next_attempt, created_at, delivered_at, last_error from column 0; the payload is read apart.
constexpr std::string_view kDeliveryColumns =
    "d.id, d.endpoint_id, d.account_id, d.event_id, d.event_type, d.status, d.attempts, "
    "d.response_code, d.next_attempt, d.created_at, d.delivered_at, d.last_error";
constexpr int kDeliveryColumnCount = 12;

base::Result<webhooks::Delivery> ReadDelivery(const PgRows& rows, int r) {
  webhooks::Delivery d{.id = rows.Str(r, 0),
                       .endpoint_id = rows.Str(r, 1),
                       .account_id = rows.Str(r, 2),
                       .event_id = rows.Str(r, 3),
                       .event_type = rows.Str(r, 4),
                       .status = rows.Str(r, 5),
                       .last_error = rows.Str(r, 11)};
  auto attempts = rows.Int(r, 6);
  if (!attempts) return base::Fail(attempts.error());
  auto code = rows.Int(r, 7);
  if (!code) return base::Fail(code.error());
  d.attempts = static_cast<int>(*attempts);
  d.response_code = static_cast<int>(*code);
  auto next = pgsql::ReadTime(rows, r, 8);
  if (!next) return base::Fail(next.error());
  auto created = pgsql::ReadTime(rows, r, 9);
  if (!created) return base::Fail(created.error());
  auto delivered = pgsql::ReadTime(rows, r, 10);
  if (!delivered) return base::Fail(delivered.error());
  d.next_attempt = *next;
  d.created_at = *created;
  d.delivered_at = *delivered;
  return d;
}

// Writes the outcome of an attempt (already applied to d by the retry rule) and the endpoint's
// bookkeeping, inside tx. Only a delivery still processing under the same attempt changes, so a
// dispatcher whose lease ran out cannot overwrite the attempt of the one that claimed it next.
base::Result<bool> WriteOutcome(PgTx& tx, const base::Context& ctx, const webhooks::Delivery& d) {
  auto updated = tx.Exec(ctx,
                         "UPDATE webhook_deliveries SET status = $3, response_code = $4, "
                         "next_attempt = COALESCE($5::timestamptz, next_attempt), "
                         "lease_until = NULL, last_error = $6, delivered_at = $7 "
                         "WHERE id = $1 AND status = 'processing' AND attempts = $2",
                         {pgsql::Text(d.id), pgsql::Int(d.attempts), pgsql::Text(d.status),
                          pgsql::Int(d.response_code), pgsql::Time(d.next_attempt),
                          pgsql::Text(d.last_error), pgsql::Time(d.delivered_at)});
  if (!updated) return base::Fail(updated.error());
  if (updated->Affected() != 1) return false;
  base::Result<PgRows> endpoint;
  if (d.status == webhooks::kDelivered) {
    endpoint = tx.Exec(ctx, "UPDATE webhook_endpoints SET failure_count = 0 WHERE id = $1",
                       {pgsql::Text(d.endpoint_id)});
  } else if (d.status == webhooks::kFailed) {
    // A success resets the count but never switches a disabled endpoint back on.
    endpoint = tx.Exec(ctx,
                       "UPDATE webhook_endpoints SET failure_count = failure_count + 1, "
                       "disabled = disabled OR failure_count + 1 >= $2 WHERE id = $1",
                       {pgsql::Text(d.endpoint_id), pgsql::Int(webhooks::kDisableAfterFailures)});
  }
  if (!endpoint) return base::Fail(endpoint.error());
  return true;
}

}  // namespace

base::Result<webhooks::CreatedEndpoint> PgStore::CreateWebhookEndpoint(
    std::string_view account_id, std::string_view url, const std::vector<std::string>& events) {
  auto filters = webhooks::NormalizeEvents(events);
  if (!filters) return base::Fail(filters.error());
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  auto secret = webhooks::NewEndpointSecret();
  if (!secret) return base::Fail(secret.error());
  auto sealed = secrets().Encrypt(*secret, SecretLabel(*id));
  if (!sealed) return base::Fail(sealed.error());
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "INSERT INTO webhook_endpoints (id, account_id, url, secret, events, "
                          "created_at) VALUES ($1, $2, $3, $4, "
                          "ARRAY(SELECT jsonb_array_elements_text($5::jsonb)), $6) "
                          "RETURNING created_at",
                          {pgsql::Text(*id), pgsql::Text(account_id), pgsql::Text(url),
                           pgsql::Text(*sealed), TextList(*filters), pgsql::Time(Now())});
  if (!rows) {
    if (PgSqlState(rows.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(rows.error());
  }
  auto created = pgsql::ReadTime(*rows, 0, 0);
  if (!created) return base::Fail(created.error());
  return webhooks::CreatedEndpoint{.endpoint = {.id = std::move(*id),
                                                .account_id = std::string(account_id),
                                                .url = std::string(url),
                                                .events = std::move(*filters),
                                                .created_at = *created},
                                   .secret = std::move(*secret)};
}

base::Result<std::vector<webhooks::Endpoint>> PgStore::WebhookEndpoints(
    std::string_view account_id) {
  std::vector<webhooks::Endpoint> out;
  auto rows = pool().Exec(pgsql::OperationContext(),
                          fmt::format("SELECT {} FROM webhook_endpoints e WHERE e.account_id = $1 "
                                      "ORDER BY e.created_at, e.id",
                                      kEndpointColumns),
                          {pgsql::Text(account_id)});
  if (!rows) return out;
  for (int r = 0; r < rows->Size(); ++r) {
    auto e = ReadEndpoint(*rows, r, 0);
    if (!e) return std::vector<webhooks::Endpoint>{};
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<void> PgStore::DeleteWebhookEndpoint(std::string_view account_id,
                                                  std::string_view endpoint_id) {
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "DELETE FROM webhook_endpoints WHERE account_id = $1 AND id = $2",
                          {pgsql::Text(account_id), pgsql::Text(endpoint_id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Affected() == 0) return base::Fail(webhooks::kWebhookNotFound);
  return {};
}

base::Result<void> PgStore::EnqueueWebhook(std::string_view account_id, std::string_view event_id,
                                           std::string_view event_type, std::string_view payload) {
  if (event_id.empty() || event_type.empty() || !nlohmann::json::accept(payload)) {
    return base::Fail(webhooks::kInvalidEndpoint);
  }
  const base::Time now = Now();
  // A filter matches its exact type, or ends in ".*" and the type begins with everything before
  // the "*"; starts_with compares literally, so no other character acts as a wildcard.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "INSERT INTO webhook_deliveries (id, endpoint_id, account_id, event_id, event_type, "
      "payload, next_attempt, created_at) "
      "SELECT md5(random()::text || clock_timestamp()::text || e.id || $2), e.id, e.account_id, "
      "$2, $3, $4::jsonb, $5, $5 FROM webhook_endpoints e "
      "WHERE e.account_id = $1 AND NOT e.disabled AND EXISTS (SELECT 1 FROM unnest(e.events) f "
      "WHERE f = $3 OR (right(f, 2) = '.*' AND starts_with($3, left(f, -1)))) "
      "ON CONFLICT (endpoint_id, event_id) DO NOTHING",
      {pgsql::Text(account_id), pgsql::Text(event_id), pgsql::Text(event_type),
       pgsql::Text(payload), pgsql::Time(now)});
  if (!rows) {
    // JSON that the database cannot keep (a NUL character, invalid UTF-8) is refused like any
    // other invalid payload.
    if (PgSqlState(rows.error()).starts_with("22")) return base::Fail(webhooks::kInvalidEndpoint);
    return base::Fail(rows.error());
  }
  return {};
}

base::Result<webhooks::ClaimedDelivery> PgStore::ClaimWebhookDelivery(const base::Context& ctx,
                                                                      base::Time now) {
  // Nothing will ever send a due delivery of a disabled endpoint: it is failed (its attempts
  // unchanged) so that it no longer stands first in line.
  if (auto failed = pool().Exec(
          ctx,
          "UPDATE webhook_deliveries SET status = 'failed', lease_until = NULL WHERE id IN ("
          "SELECT d.id FROM webhook_deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
          "WHERE e.disabled AND ((d.status = 'pending' AND d.next_attempt <= $1) "
          "OR (d.status = 'processing' AND d.lease_until < $2)) FOR UPDATE OF d SKIP LOCKED)",
          {pgsql::Time(Floor(now)), pgsql::Time(Ceil(now))});
      !failed) {
    return base::Fail(failed.error());
  }
  for (int round = 0; round < kMaxUnopenableInOneClaim; ++round) {
    auto tx = pool().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    auto rows = tx->Exec(
        ctx,
        fmt::format("SELECT {}, d.payload::text, {}, e.secret FROM webhook_deliveries d "
                    "JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                    "WHERE NOT e.disabled AND ((d.status = 'pending' AND d.next_attempt <= $1) "
                    "OR (d.status = 'processing' AND d.lease_until < $2)) "
                    "ORDER BY d.next_attempt, d.created_at, d.id "
                    "FOR UPDATE OF d SKIP LOCKED LIMIT 1",
                    kDeliveryColumns, kEndpointColumns),
        {pgsql::Time(Floor(now)), pgsql::Time(Ceil(now))});
    if (!rows) return base::Fail(rows.error());
    if (rows->Size() == 0) return base::Fail(webhooks::kNoDeliveryDue);
    auto delivery = ReadDelivery(*rows, 0);
    if (!delivery) return base::Fail(delivery.error());
    delivery->payload = rows->Str(0, kDeliveryColumnCount);
    auto endpoint = ReadEndpoint(*rows, 0, kDeliveryColumnCount + 1);
    if (!endpoint) return base::Fail(endpoint.error());
    const std::string stored_secret = rows->Str(0, kDeliveryColumnCount + 8);

    auto claimed = tx->Exec(ctx,
                            "UPDATE webhook_deliveries SET status = 'processing', "
                            "attempts = attempts + 1, lease_until = $2 WHERE id = $1 "
                            "RETURNING attempts",
                            {pgsql::Text(delivery->id), pgsql::Time(Floor(now) + kClaimLease)});
    if (!claimed) return base::Fail(claimed.error());
    auto attempts = claimed->Int(0, 0);
    if (!attempts) return base::Fail(attempts.error());
    delivery->attempts = static_cast<int>(*attempts);
    delivery->status = std::string(webhooks::kProcessing);

    const std::string label = SecretLabel(endpoint->id);
    auto opened = secrets().Decrypt(stored_secret, label);
    if (!opened) {
      // An endpoint whose secret no longer opens (its key was retired) cannot be signed for. The
      // attempt counts as failed by the retry rule and is committed, so this delivery steps back
      // in line instead of blocking every workspace's deliveries behind it.
      webhooks::Delivery outcome = *delivery;
      outcome.response_code = 0;
      webhooks::ApplyAttempt(outcome, Floor(now),
                             fmt::format("endpoint secret: {}", opened.error().message()));
      auto written = WriteOutcome(*tx, ctx, outcome);
      if (!written) return base::Fail(written.error());
      if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
      base::Logf("webhooks: delivery {} of endpoint {}: the endpoint secret cannot be opened: {}",
                 delivery->id, endpoint->id, opened.error().message());
      continue;
    }
    if (opened->reseal) {
      // Sealed under an older key or kept in plain text: sealed again under the current key,
      // only while the column still holds what was read.
      if (auto resealed = secrets().Encrypt(opened->plaintext, label)) {
        auto ok = tx->Exec(
            ctx, "UPDATE webhook_endpoints SET secret = $2 WHERE id = $1 AND secret = $3",
            {pgsql::Text(endpoint->id), pgsql::Text(*resealed), pgsql::Text(stored_secret)});
        if (!ok) return base::Fail(ok.error());
      }
    }
    if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
    endpoint->secret = std::move(opened->plaintext);
    return webhooks::ClaimedDelivery{.delivery = std::move(*delivery),
                                     .endpoint = std::move(*endpoint)};
  }
  return base::Fail(webhooks::kNoDeliveryDue);
}

base::Result<void> PgStore::CompleteWebhookDelivery(const webhooks::Delivery& delivery, int status,
                                                    std::string_view error_text, base::Time now) {
  webhooks::Delivery outcome = delivery;
  outcome.response_code = status;
  outcome.delivered_at = {};
  outcome.next_attempt = {};
  webhooks::ApplyAttempt(outcome, Floor(now), error_text);
  const auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto written = WriteOutcome(*tx, ctx, outcome);
  if (!written) return base::Fail(written.error());
  if (!*written) return base::Fail(webhooks::kWebhookNotFound);
  if (auto ok = tx->Commit(ctx); !ok) return base::Fail(ok.error());
  return {};
}

base::Result<std::vector<webhooks::Delivery>> PgStore::WebhookDeliveries(
    std::string_view account_id, int limit, int offset) {
  std::vector<webhooks::Delivery> out;
  if (limit <= 0) return out;
  auto rows =
      pool().Exec(pgsql::OperationContext(),
                  fmt::format("SELECT {} FROM webhook_deliveries d WHERE d.account_id = $1 "
                              "ORDER BY d.created_at DESC, d.id LIMIT $2 OFFSET $3",
                              kDeliveryColumns),
                  {pgsql::Text(account_id), pgsql::Int(limit), pgsql::Int(std::max(offset, 0))});
  if (!rows) return out;
  for (int r = 0; r < rows->Size(); ++r) {
    auto d = ReadDelivery(*rows, r);
    if (!d) return std::vector<webhooks::Delivery>{};
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace zolmer::account
