// PgStore: route policies and the relay's reads of hosted configuration. A policy row belongs to
// the workspace that wrote it, but applies only while that workspace holds the name: a row left
// on a name by an earlier holder, or written for a name the writer never held, never reaches the
// relay, and the name's holder replaces it (never merges into it) with its next write. The two
// secrets of a row are sealed with the keyring under labels naming their column and name, and
// re-sealed under the current key the first time a read opens an older seal.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::account {
namespace {

std::string WebhookLabel(std::string_view name) { return fmt::format("route-webhook:{}", name); }
std::string OIDCLabel(std::string_view name) { return fmt::format("route-oidc:{}", name); }

// Whether the server can take s as text: valid UTF-8 without NUL. Such text was never stored, so
// a lookup of it finds nothing without asking.
bool Bindable(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::ValidUTF8(s);
}

std::string JsonTexts(const std::vector<std::string>& texts) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& t : texts) arr.push_back(t);
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<std::string>> ParseTexts(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return base::Fail(base::Error::New("postgres: unexpected text array"));
  }
  std::vector<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) return base::Fail(base::Error::New("postgres: unexpected text array"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The ten policy columns, in the order ScanPolicy reads them from its first column on.
constexpr std::string_view kPolicyColumns =
    "p.basic_user, p.basic_hash, array_to_json(p.ip_allow)::text, "
    "array_to_json(p.ip_deny)::text, p.rate_limit_rpm, p.webhook_provider, p.webhook_secret, "
    "p.req_headers, p.resp_headers, p.oidc_config";
constexpr std::string_view kReturnedColumns =
    "basic_user, basic_hash, array_to_json(ip_allow)::text, array_to_json(ip_deny)::text, "
    "rate_limit_rpm, webhook_provider, webhook_secret, req_headers, resp_headers, oidc_config";

// A policy row as stored: the record with its secrets still sealed.
struct SealedPolicy {
  RoutePolicy policy;  // webhook_secret holds the sealed text; oidc is empty
  std::string sealed_oidc;
};

base::Result<SealedPolicy> ScanPolicy(const PgRows& rows, int r, int first, std::string name) {
  auto allow = ParseTexts(rows.Text(r, first + 2));
  if (!allow) return base::Fail(allow.error());
  auto deny = ParseTexts(rows.Text(r, first + 3));
  if (!deny) return base::Fail(deny.error());
  auto rpm = rows.Int(r, first + 4);
  if (!rpm) return base::Fail(rpm.error());
  SealedPolicy out;
  out.policy = RoutePolicy{.name = std::move(name),
                           .basic_user = rows.Str(r, first),
                           .basic_hash = rows.Str(r, first + 1),
                           .ip_allow = std::move(*allow),
                           .ip_deny = std::move(*deny),
                           .rate_limit_rpm = *rpm,
                           .webhook_provider = rows.Str(r, first + 5),
                           .webhook_secret = rows.Str(r, first + 6),
                           .req_headers = rows.Str(r, first + 7),
                           .resp_headers = rows.Str(r, first + 8)};
  out.sealed_oidc = rows.Str(r, first + 9);
  return out;
}

// The assignment of an ON CONFLICT update for a column the statement does not write: the row's
// own value while it is the writer's, the column's default (EXCLUDED holds it) when the writer
// replaces another workspace's leftover.
std::string KeepOwn(std::string_view col) {
  return fmt::format(
      "{0} = CASE WHEN route_policies.account_id = EXCLUDED.account_id "
      "THEN route_policies.{0} ELSE EXCLUDED.{0} END",
      col);
}

constexpr std::string_view kAllColumns[] = {
    "basic_user",       "basic_hash",     "ip_allow",    "ip_deny",      "rate_limit_rpm",
    "webhook_provider", "webhook_secret", "req_headers", "resp_headers", "oidc_config"};

// The writer may update a name's row when the row is its own, or when the writer holds the name
// now (the row is then a leftover and is replaced).
constexpr std::string_view kMayWrite =
    "WHERE route_policies.account_id = EXCLUDED.account_id OR EXISTS (SELECT 1 FROM names n "
    "WHERE n.name = EXCLUDED.name AND n.account_id = EXCLUDED.account_id)";

// An upsert of name ($1), account ($2) and the given columns with their VALUES expressions; on a
// conflict each written column takes its update expression (EXCLUDED's value unless given) and
// every other column is kept or reset by KeepOwn.
std::string Upsert(const std::vector<std::pair<std::string_view, std::string>>& written,
                   const std::vector<std::pair<std::string_view, std::string>>& updates = {}) {
  std::string cols = "name, account_id";
  std::string values = "$1, $2";
  std::string sets = "account_id = EXCLUDED.account_id";
  for (const auto& [col, value] : written) {
    cols += fmt::format(", {}", col);
    values += fmt::format(", {}", value);
  }
  for (std::string_view col : kAllColumns) {
    bool is_written = false;
    for (const auto& w : written) is_written = is_written || w.first == col;
    std::string set = is_written ? fmt::format("{0} = EXCLUDED.{0}", col) : KeepOwn(col);
    for (const auto& [ucol, expr] : updates) {
      if (ucol == col) set = fmt::format("{} = {}", col, expr);
    }
    sets += ", " + set;
  }
  return fmt::format(
      "INSERT INTO route_policies ({}) VALUES ({}) ON CONFLICT (name) DO UPDATE SET {} {} "
      "RETURNING {}",
      cols, values, sets, kMayWrite, kReturnedColumns);
}

// Nothing in force is left in the row (the basic-auth user alone protects nothing).
constexpr std::string_view kNothingLeft =
    "basic_hash = '' AND webhook_provider = '' AND req_headers = '' AND resp_headers = '' AND "
    "oidc_config = '' AND rate_limit_rpm = 0 AND ip_allow = '{}' AND ip_deny = '{}'";

// Opens both secrets of a row into its record, re-sealing under the current key those that need
// it. A failed re-seal is logged; the next read retries it.
base::Result<RoutePolicy> OpenRouteSecrets(PgStore& store, SealedPolicy sealed) {
  RoutePolicy p = std::move(sealed.policy);
  const std::string stored_secret = p.webhook_secret;
  auto secret = store.secrets().Decrypt(stored_secret, WebhookLabel(p.name));
  if (!secret) return base::Fail(secret.error());
  p.webhook_secret = secret->plaintext;
  auto oidc = store.secrets().Decrypt(sealed.sealed_oidc, OIDCLabel(p.name));
  if (!oidc) return base::Fail(oidc.error());
  if (!oidc->plaintext.empty()) {
    auto config = OIDCConfigFromJson(oidc->plaintext);
    if (!config) return base::Fail(config.error());
    p.oidc = std::move(*config);
  }

  // A re-seal writes only while the column still holds what was read, so it never replaces a
  // secret written after this read.
  auto reseal = [&](std::string_view column, const std::string& plain, const std::string& label,
                    const std::string& read) -> base::Result<void> {
    auto fresh = store.secrets().Encrypt(plain, label);
    if (!fresh) return base::Fail(fresh.error());
    auto rows = store.pool().Exec(
        pgsql::OperationContext(),
        fmt::format("UPDATE route_policies SET {0} = $1 WHERE name = $2 AND {0} = $3", column),
        {pgsql::Text(*fresh), pgsql::Text(p.name), pgsql::Text(read)});
    if (!rows) return base::Fail(rows.error());
    return {};
  };
  base::Result<void> rotated;
  if (secret->reseal)
    rotated = reseal("webhook_secret", secret->plaintext, WebhookLabel(p.name), stored_secret);
  if (rotated && oidc->reseal) {
    rotated = reseal("oidc_config", oidc->plaintext, OIDCLabel(p.name), sealed.sealed_oidc);
  }
  if (!rotated) {
    base::Logf("postgres: rotate route policy {} secrets: {}", base::Quote(p.name),
               rotated.error().message());
  }
  return p;
}

// The workspace exists; any failure reads as not found.
base::Result<void> AccountExists(PgStore& store, std::string_view account_id) {
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  auto rows =
      store.pool().Exec(pgsql::OperationContext(), "SELECT true FROM accounts WHERE id = $1",
                        {pgsql::Text(account_id)});
  if (!rows || rows->Size() == 0) return base::Fail(kNotFound);
  return {};
}

// The clear branch of a partial setter: the writer's own row loses the columns and goes when
// nothing is left in it; a leftover of another workspace on a name the writer holds goes whole.
// A row of another workspace on a name the writer does not hold is not the writer's to touch.
base::Result<void> ClearColumns(PgStore& store, std::string_view account_id,
                                const std::string& name, std::string_view assignments) {
  const base::Context ctx = pgsql::OperationContext();
  auto cleared = store.pool().Exec(
      ctx,
      fmt::format("UPDATE route_policies SET {} WHERE name = $1 AND account_id = $2", assignments),
      {pgsql::Text(name), pgsql::Text(account_id)});
  if (!cleared) return base::Fail(cleared.error());
  auto deleted = store.pool().Exec(
      ctx,
      fmt::format("DELETE FROM route_policies p WHERE p.name = $1 AND "
                  "((p.account_id = $2 AND {}) OR (p.account_id <> $2 AND EXISTS "
                  "(SELECT 1 FROM names n WHERE n.name = $1 AND n.account_id = $2)))",
                  kNothingLeft),
      {pgsql::Text(name), pgsql::Text(account_id)});
  if (!deleted) return base::Fail(deleted.error());
  if (cleared->Affected() > 0 || deleted->Affected() > 0) return {};
  auto foreign =
      store.pool().Exec(ctx, "SELECT 1 FROM route_policies WHERE name = $1 AND account_id <> $2",
                        {pgsql::Text(name), pgsql::Text(account_id)});
  if (!foreign) return base::Fail(foreign.error());
  if (foreign->Size() > 0) return base::Fail(kNotFound);
  return {};
}

// The set branch of a partial setter: the upsert, where no row written means the name's row is
// another workspace's.
base::Result<void> SetColumns(PgStore& store, const std::string& sql, PgParams params) {
  auto rows = store.pool().Exec(pgsql::OperationContext(), sql, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  return {};
}

}  // namespace

base::Result<RoutePolicy> PgStore::SetRoutePolicy(
    std::string_view account_id, std::string_view name_in, std::string_view basic_user_in,
    std::string_view basic_password, const std::vector<std::string>& ip_allow,
    const std::vector<std::string>& ip_deny, std::int64_t rate_limit_rpm) {
  const std::string name = NormalizeName(name_in);
  const std::string basic_user(base::TrimSpace(basic_user_in));
  std::string hash;
  if (!basic_password.empty()) {
    auto h = base::BcryptHash(basic_password);
    if (!h) return base::Fail(h.error());
    hash = std::move(*h);
  }
  // A user without a new password keeps the hash of the workspace's own row.
  const bool keep_hash = basic_password.empty() && !basic_user.empty();
  if (!Bindable(name)) return base::Fail(kNotFound);
  if (auto ok = AccountExists(*this, account_id); !ok) return base::Fail(ok.error());

  static const std::string sql =
      Upsert({{"basic_user", "$3"},
              {"basic_hash", "$4"},
              {"ip_allow", "ARRAY(SELECT jsonb_array_elements_text($5::jsonb))"},
              {"ip_deny", "ARRAY(SELECT jsonb_array_elements_text($6::jsonb))"},
              {"rate_limit_rpm", "$7::integer"}},
             {{"basic_hash",
               "CASE WHEN $8::boolean AND route_policies.account_id = EXCLUDED.account_id "
               "THEN route_policies.basic_hash ELSE EXCLUDED.basic_hash END"}});
  auto rows = pool().Exec(
      pgsql::OperationContext(), sql,
      {pgsql::Text(name), pgsql::Text(account_id), pgsql::Text(basic_user), pgsql::Text(hash),
       pgsql::Text(JsonTexts(CleanCIDRs(ip_allow))), pgsql::Text(JsonTexts(CleanCIDRs(ip_deny))),
       pgsql::Int(std::max<std::int64_t>(rate_limit_rpm, 0)), pgsql::Bool(keep_hash)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto sealed = ScanPolicy(*rows, 0, 0, name);
  if (!sealed) return base::Fail(sealed.error());
  return OpenRouteSecrets(*this, std::move(*sealed));
}

base::Result<void> PgStore::SetRouteWebhook(std::string_view account_id, std::string_view name_in,
                                            std::string_view provider_in, std::string_view secret) {
  const std::string name = NormalizeName(name_in);
  const std::string provider(base::TrimSpace(provider_in));
  if (!Bindable(name)) return base::Fail(kNotFound);
  if (auto ok = AccountExists(*this, account_id); !ok) return base::Fail(ok.error());
  if (provider.empty()) {
    return ClearColumns(*this, account_id, name, "webhook_provider = '', webhook_secret = ''");
  }
  auto sealed = secrets().Encrypt(secret, WebhookLabel(name));
  if (!sealed) return base::Fail(sealed.error());
  static const std::string sql = Upsert({{"webhook_provider", "$3"}, {"webhook_secret", "$4"}});
  return SetColumns(
      *this, sql,
      {pgsql::Text(name), pgsql::Text(account_id), pgsql::Text(provider), pgsql::Text(*sealed)});
}

base::Result<void> PgStore::SetRouteHeaders(std::string_view account_id, std::string_view name_in,
                                            std::string_view request_rules,
                                            std::string_view response_rules) {
  const std::string name = NormalizeName(name_in);
  const std::string req(base::TrimSpace(request_rules));
  const std::string resp(base::TrimSpace(response_rules));
  if (!Bindable(name)) return base::Fail(kNotFound);
  if (auto ok = AccountExists(*this, account_id); !ok) return base::Fail(ok.error());
  if (req.empty() && resp.empty()) {
    return ClearColumns(*this, account_id, name, "req_headers = '', resp_headers = ''");
  }
  static const std::string sql = Upsert({{"req_headers", "$3"}, {"resp_headers", "$4"}});
  return SetColumns(
      *this, sql,
      {pgsql::Text(name), pgsql::Text(account_id), pgsql::Text(req), pgsql::Text(resp)});
}

base::Result<void> PgStore::SetRouteOIDC(std::string_view account_id, std::string_view name_in,
                                         const OIDCConfig& oidc) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(name)) return base::Fail(kNotFound);
  if (auto ok = AccountExists(*this, account_id); !ok) return base::Fail(ok.error());
  if (!oidc.On()) return ClearColumns(*this, account_id, name, "oidc_config = ''");
  auto sealed = secrets().Encrypt(OIDCConfigToJson(oidc), OIDCLabel(name));
  if (!sealed) return base::Fail(sealed.error());
  static const std::string sql = Upsert({{"oidc_config", "$3"}});
  return SetColumns(*this, sql, {pgsql::Text(name), pgsql::Text(account_id), pgsql::Text(*sealed)});
}

base::Result<void> PgStore::ClearRoutePolicy(std::string_view account_id,
                                             std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(name) || !Bindable(account_id)) return {};
  // The owner clears its row; the name's holder clears a leftover of another workspace.
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "DELETE FROM route_policies p WHERE p.name = $1 AND (p.account_id = $2 "
                          "OR EXISTS (SELECT 1 FROM names n WHERE n.name = $1 AND n.account_id = "
                          "$2))",
                          {pgsql::Text(name), pgsql::Text(account_id)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

std::optional<RoutePolicy> PgStore::RoutePolicyByName(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(name)) return std::nullopt;
  auto rows =
      pool().Exec(pgsql::OperationContext(),
                  fmt::format("SELECT {} FROM route_policies p WHERE p.name = $1", kPolicyColumns),
                  {pgsql::Text(name)});
  if (!rows || rows->Size() == 0) return std::nullopt;
  auto sealed = ScanPolicy(*rows, 0, 0, name);
  if (!sealed) return std::nullopt;
  auto p = OpenRouteSecrets(*this, std::move(*sealed));
  if (!p) {
    base::Logf("postgres: decrypt route policy {}: {}", base::Quote(name), p.error().message());
    return std::nullopt;
  }
  return std::move(*p);
}

std::vector<RoutePolicy> PgStore::RoutePoliciesForAccount(std::string_view account_id) {
  std::vector<RoutePolicy> out;
  if (!Bindable(account_id)) return out;
  auto rows = pool().Exec(pgsql::OperationContext(),
                          fmt::format("SELECT p.name, {} FROM route_policies p "
                                      "WHERE p.account_id = $1 ORDER BY p.name",
                                      kPolicyColumns),
                          {pgsql::Text(account_id)});
  if (!rows) return out;
  for (int r = 0; r < rows->Size(); ++r) {
    const std::string name = rows->Str(r, 0);
    auto sealed = ScanPolicy(*rows, r, 1, name);
    if (!sealed) continue;
    auto p = OpenRouteSecrets(*this, std::move(*sealed));
    if (!p) {
      base::Logf("postgres: decrypt route policy {}: {}", base::Quote(name), p.error().message());
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<std::optional<RoutePolicy>> PgStore::RelayRoutePolicy(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  if (!Bindable(name)) return std::nullopt;
  // Only while the row's workspace holds the name.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      fmt::format("SELECT {} FROM route_policies p JOIN names n "
                  "ON n.name = p.name AND n.account_id = p.account_id WHERE p.name = $1",
                  kPolicyColumns),
      {pgsql::Text(name)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return std::nullopt;
  auto sealed = ScanPolicy(*rows, 0, 0, name);
  if (!sealed) return base::Fail(sealed.error());
  auto p = OpenRouteSecrets(*this, std::move(*sealed));
  if (!p) return base::Fail(p.error());
  return std::optional<RoutePolicy>(std::move(*p));
}

base::Result<std::optional<Domain>> PgStore::RelayDomain(std::string_view host_in) {
  const std::string host = NormalizeName(host_in);
  if (!Bindable(host)) return std::nullopt;
  // Only while the domain's workspace holds its route.
  auto rows = pool().Exec(pgsql::OperationContext(),
                          "SELECT d.id, d.account_id, d.host, d.route, d.status, d.created_at, "
                          "d.verified_at FROM domains d JOIN names n "
                          "ON n.name = d.route AND n.account_id = d.account_id WHERE d.host = $1",
                          {pgsql::Text(host)});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return std::nullopt;
  auto created = pgsql::ReadTime(*rows, 0, 5);
  if (!created) return base::Fail(created.error());
  auto verified = pgsql::ReadTime(*rows, 0, 6);
  if (!verified) return base::Fail(verified.error());
  return std::optional<Domain>(Domain{.id = rows->Str(0, 0),
                                      .account_id = rows->Str(0, 1),
                                      .host = rows->Str(0, 2),
                                      .route = rows->Str(0, 3),
                                      .status = rows->Str(0, 4),
                                      .created_at = *created,
                                      .verified_at = *verified});
}

base::Result<AccountGate> PgStore::RelayAccountGate(std::string_view account_id,
                                                    std::string_view month) {
  if (!Bindable(account_id)) return base::Fail(kNotFound);
  // The workspace with its effective plan (a subscription of the tunnel product decides over the
  // stored plan) and the month's bytes.
  auto rows = pool().Exec(
      pgsql::OperationContext(),
      "SELECT a.id, COALESCE(a.email, ''), a.slug, "
      "COALESCE((SELECT CASE WHEN s.status IN ('trial', 'active', 'manual_grant') THEN s.plan_id "
      "WHEN s.status IN ('grace', 'past_due') AND s.grace_until IS NOT NULL "
      "AND s.grace_until > clock_timestamp() THEN s.plan_id ELSE 'free' END "
      "FROM billing_subscriptions s WHERE s.account_id = a.id AND s.product = 'tunnels'), "
      "a.plan), a.password_hash, a.suspended, a.stripe_customer, a.stripe_subscription, "
      "a.created_at, a.identity_id, a.email_verified_at, a.activated_at, "
      "COALESCE((SELECT u.bytes FROM usage u WHERE u.account_id = a.id AND u.month = $2), 0) "
      "FROM accounts a WHERE a.id = $1",
      {pgsql::Text(account_id), pgsql::Text(Bindable(month) ? month : "")});
  if (!rows) return base::Fail(rows.error());
  if (rows->Size() == 0) return base::Fail(kNotFound);
  auto created = pgsql::ReadTime(*rows, 0, 8);
  if (!created) return base::Fail(created.error());
  auto verified = pgsql::ReadTime(*rows, 0, 10);
  if (!verified) return base::Fail(verified.error());
  auto activated = pgsql::ReadTime(*rows, 0, 11);
  if (!activated) return base::Fail(activated.error());
  auto bytes = rows->Int(0, 12);
  if (!bytes) return base::Fail(bytes.error());
  return AccountGate{.account = Account{.id = rows->Str(0, 0),
                                        .identity_id = rows->Str(0, 9),
                                        .email = rows->Str(0, 1),
                                        .slug = rows->Str(0, 2),
                                        .plan_name = rows->Str(0, 3),
                                        .password_hash = rows->Str(0, 4),
                                        .suspended = rows->Bool(0, 5),
                                        .stripe_customer = rows->Str(0, 6),
                                        .stripe_subscription = rows->Str(0, 7),
                                        .created_at = *created,
                                        .email_verified_at = *verified,
                                        .activated_at = *activated},
                     .bytes_used = *bytes};
}

}  // namespace zolmer::account
