// SCIM 2.0 user provisioning: a workspace's identity provider lists, creates, reads, changes,
// deactivates and deletes the workspace's members with a key holding "provisioning:write".
// Every change is an idempotent mutation of the automation API.
#include "control/scim.h"

#include <algorithm>
#include <cstdint>

#include "base/json_strict.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "control/api.h"
#include "control/pages.h"
#include "control/routes.h"
#include "http/form.h"

namespace zolmer::control {
namespace {

using base::Json;

constexpr std::string_view kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";
constexpr std::string_view kScope = "provisioning:write";
// Ends in a slash because it serves two ways: SCIMUser appends the member id to build the
// location, and APISCIMUser cuts the id off behind it.
constexpr std::string_view kUserPrefix = "/api/v1/scim/v2/Users/";
// Both the largest page and the page size used when count is absent or out of range.
constexpr std::int64_t kMaxPage = 100;

// The first query value of name as a number; 0 when absent or unparsable.
std::int64_t QueryNumber(const http::Request& r, std::string_view name) {
  // The 0 is outside the range of both paging parameters, so the list handler replaces it with its
  // default: 1 for startIndex and kMaxPage for count.
  return base::ParseNumber(http::FirstQueryValue(r.raw_query, name)).value_or(0);
}

// The objects of a list under key, each holding only the declared members, handed to each (a
// null entry as nullptr); a malformed entry is reported on fields or in nested.
void ReadObjects(base::JsonFields& fields, std::string_view key, std::string_view type_name,
                 std::initializer_list<std::string_view> declared,
                 std::optional<base::Error>& nested,
                 const std::function<void(const Json&, base::JsonFields*)>& each) {
  const Json* list = fields.Array(key);
  if (list == nullptr) return;
  for (const Json& item : *list) {
    if (item.is_null()) {
      // A null entry still reaches the callback, so it keeps its place in the list. For roles that
      // matters, as the first entry decides.
      each(item, nullptr);
      continue;
    }
    if (!item.is_object()) {
      fields.TypeError(key, item, type_name);
      return;
    }
    if (auto unknown = base::JsonUnknownKey(item, declared)) {
      // The first nested error is kept and later ones are dropped. An unknown member also ends the
      // read, so entries behind it are not handed over.
      if (!nested) nested = *unknown;
      return;
    }
    base::JsonFields inner(item, type_name);
    // The callback runs before the entry's error is looked at and may store a half-read entry.
    // Callers must therefore check nested before they use what they collected.
    each(item, &inner);
    if (inner.error() && !nested) nested = *inner.error();
  }
}

// The text under "value" of a role entry, its key matched as request bodies match keys (exactly,
// else ignoring case); empty when absent or null, nullopt when it is not text.
std::optional<std::string> RoleValue(const Json& entry) {
  std::string value;
  base::JsonFields fields(entry, "scimRole");
  fields.String("value", value);
  if (fields.error()) return std::nullopt;
  return value;
}

}  // namespace

// active is fixed at true because deactivating a member removes it from the workspace; there is no
// stored inactive state to report.
Json SCIMUser(std::string_view base_host, const account::Member& m) {
  return Json{
      {"schemas", {kUserSchema}},
      {"id", m.id},
      {"userName", m.email},
      {"active", true},
      {"roles", Json::array({Json{{"value", m.role}, {"primary", true}}})},
      {"meta",
       {{"resourceType", "User"},
        {"created", base::FormatRFC3339(m.created_at)},
        {"location", "https://" + std::string(base_host) + std::string(kUserPrefix) + m.id}}}};
}

// The answer after a removal, for deactivation and deletion alike. It needs nothing but the id,
// since the member is gone by then.
Json SCIMInactiveUser(std::string_view id) {
  return Json{{"schemas", {kUserSchema}}, {"id", std::string(id)}, {"active", false}};
}

std::optional<std::string> SCIMEmailFilter(std::string_view filter) {
  const auto at = filter.find(" eq ");
  if (at == std::string_view::npos) return std::nullopt;
  if (!base::EqualFoldASCII(base::TrimSpace(filter.substr(0, at)), "userName")) {
    return std::nullopt;
  }
  std::string_view value = base::TrimSpace(filter.substr(at + 4));
  // Two quotes with nothing between them are refused here, as is a value without both quotes.
  if (value.size() <= 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// Folds the operations into one result from first to last, so a later operation on the same path
// overrides an earlier one. One bad operation fails the whole list, and the caller then changes
// nothing.
base::Result<SCIMPatch> ParseSCIMPatch(const std::vector<SCIMOperation>& operations) {
  if (operations.empty()) return base::Fail("at least one operation is required");
  SCIMPatch out;
  for (const SCIMOperation& op : operations) {
    if (!base::EqualFoldASCII(op.op, "replace")) {
      return base::Fail("only replace operations are supported");
    }
    if (base::EqualFoldASCII(op.path, "roles")) {
      // A list of objects whose value, when present, is text; other members are ignored.
      const bool usable = op.value && op.value->is_array() && !op.value->empty() &&
                          std::all_of(op.value->begin(), op.value->end(), [](const Json& e) {
                            // A null entry passes, but an object whose value is not text makes the
                            // whole operation unusable.
                            return e.is_null() || (e.is_object() && RoleValue(e));
                          });
      if (!usable) return base::Fail("roles must contain a value");
      // Every entry was checked above, but the first alone sets the role. A null first entry or
      // one without a value reads as empty text and so becomes "member".
      const std::string role = RoleValue(op.value->front()).value_or("");
      // Any role other than admin maps to member: "Admin" gives "admin", and "owner" gives
      // "member".
      out.role = base::EqualFoldASCII(role, "admin") ? "admin" : "member";
    } else if (base::EqualFoldASCII(op.path, "active")) {
      // Only a real boolean: a null must not delete the member.
      if (!op.value || !op.value->is_boolean()) return base::Fail("active must be boolean");
      // Assigned rather than just switched on, so active true after active false in the same list
      // cancels the deactivation.
      out.deactivate = !op.value->get<bool>();
    } else {
      return base::Fail("unsupported path " + base::Quote(op.path));
    }
  }
  return out;
}

// The status goes out twice, as the response's status and as text in the body. An empty type
// leaves scimType out, as the 404 for an unknown user does.
void SCIMError(Response& w, int status, std::string_view type, std::string_view message) {
  Json body{{"schemas", {kErrorSchema}},
            {"status", std::to_string(status)},
            {"detail", std::string(message)}};
  if (!type.empty()) body["scimType"] = std::string(type);
  w.header().Set("Content-Type", "application/scim+json");
  w.WriteHeader(status);
  w.Write(base::JsonEncode(base::OrderedJson(body)) + "\n");
}

void Server::RegisterSCIMRoutes(Routes& routes) {
  routes.Handle("/api/v1/scim/v2/Users",
                AllowMethods([this](Response& w, http::Request& r) { APISCIMUsers(w, r); },
                             {"GET", "HEAD", "POST"}));
  // The pattern with the closing slash takes the paths below it, where the rest of the path is the
  // member id. Both routes keep the default Waits value, so their reads also run on the blocking
  // pool.
  routes.Handle("/api/v1/scim/v2/Users/",
                AllowMethods([this](Response& w, http::Request& r) { APISCIMUser(w, r); },
                             {"GET", "HEAD", "PATCH", "DELETE"}));
}

// Lists members for GET and HEAD and creates one for POST; the route's method list lets nothing
// else through. Both branches work on the workspace of the key that made the call.
void Server::APISCIMUsers(Response& w, http::Request& r) {
  auto caller = APIAuthScope(*this, w, r, kScope);
  if (!caller) return;
  if (r.method != "POST") {
    std::vector<account::Member> members = store_->MembersForAccount(caller->account.id);
    const std::string filter(base::TrimSpace(http::FirstQueryValue(r.raw_query, "filter")));
    if (!filter.empty()) {
      auto email = SCIMEmailFilter(filter);
      if (!email) {
        return SCIMError(w, 400, "invalidFilter", "only userName eq filters are supported");
      }
      // Filtering happens before the total is taken, so totalResults counts the matches and paging
      // runs over them alone.
      std::erase_if(members, [&](const account::Member& m) {
        return !base::EqualFoldASCII(m.email, *email);
      });
    }
    const std::int64_t start = std::max<std::int64_t>(QueryNumber(r, "startIndex"), 1);
    std::int64_t count = QueryNumber(r, "count");
    if (count < 1 || count > kMaxPage) count = kMaxPage;
    // Compared before anything is added: a start index near the largest number must not wrap.
    const auto total = static_cast<std::int64_t>(members.size());
    Json page = Json::array();
    if (start <= total) {
      // startIndex counts from 1. With 250 members, startIndex 201 and count 100, end is 200 +
      // min(100, 50) = 250 and the page holds indexes 200 to 249. A start beyond the total skips
      // this block and gives an empty page with the true total.
      const std::int64_t end = (start - 1) + std::min(count, total - (start - 1));
      for (std::int64_t i = start - 1; i < end; ++i) {
        page.push_back(SCIMUser(base_, members[static_cast<std::size_t>(i)]));
      }
    }
    // The elements of a braced list are evaluated in order, so page.size() is read before page is
    // moved into Resources. Keep itemsPerPage ahead of it.
    Json out{{"schemas", {kListSchema}},
             {"totalResults", total},
             {"startIndex", start},
             {"itemsPerPage", page.size()},
             {"Resources", std::move(page)}};
    return APIWrite(w, base::OrderedJson(out));
  }

  std::string user_name;
  // A request that leaves active out counts as active; an explicit false is refused below.
  bool active = true;
  std::vector<std::string> roles;
  std::optional<base::Error> nested;
  auto raw = ReadAPIJSON(r, "scimUserRequest", {"schemas", "userName", "active", "roles"},
                         [&](base::JsonFields& f) {
                           std::vector<std::string> schemas;
                           f.StringList("schemas", schemas);
                           f.String("userName", user_name);
                           f.Bool("active", active);
                           ReadObjects(f, "roles", "scimRole", {"value"}, nested,
                                       [&](const Json&, base::JsonFields* role) {
                                         std::string value;
                                         if (role != nullptr) role->String("value", value);
                                         // Runs for null entries too, adding an empty role, so
                                         // roles.front() really stands for the first entry sent.
                                         roles.push_back(std::move(value));
                                       });
                         });
  if (!raw) return SCIMError(w, 400, "invalidSyntax", raw.error().message());
  if (nested) return SCIMError(w, 400, "invalidSyntax", nested->message());
  if (!active) return SCIMError(w, 400, "invalidValue", "new users must be active");
  // The first role decides, and an empty or missing one becomes "member". Other text is passed to
  // the store as sent, unlike in a patch, where ParseSCIMPatch reduces it to "admin" or "member".
  const std::string role = !roles.empty() && !roles.front().empty() ? roles.front() : "member";
  const APICaller c = std::move(*caller);
  // The callback holds references to this method's locals, so it has to run before
  // ExecuteAPIMutation returns. The audit entry is written after the store has accepted the
  // member, so a refused creation leaves none.
  ExecuteAPIMutation(*this, w, r, c.account.id, *raw, [&]() -> base::Result<APIOutcome> {
    auto m = store_->ProvisionMember(c.account.id, user_name, role);
    if (!m) return base::Fail(m.error());
    APIAudit(*this, c.account, c.key, r, "scim.user.created", m->id, m->email);
    return APIOutcome{201, base::OrderedJson(SCIMUser(base_, *m))};
  });
}

void Server::APISCIMUser(Response& w, http::Request& r) {
  auto caller = APIAuthScope(*this, w, r, kScope);
  if (!caller) return;
  const APICaller c = std::move(*caller);
  // A path that ends at the prefix gives an empty id, which the loop below refuses to match, so it
  // is answered with 404.
  const std::string id = r.path.starts_with(kUserPrefix) ? r.path.substr(kUserPrefix.size()) : "";
  std::optional<account::Member> member;
  // Searching the caller's own members keeps a key inside its workspace: the id of another
  // workspace's member gets the same 404 as one that does not exist.
  for (account::Member& m : store_->MembersForAccount(c.account.id)) {
    if (!id.empty() && m.id == id) {
      member = std::move(m);
      break;
    }
  }
  if (!member) return SCIMError(w, 404, "", "user not found");

  if (r.method == "GET" || r.method == "HEAD") {
    return APIWrite(w, base::OrderedJson(SCIMUser(base_, *member)));
  }
  if (r.method == "DELETE") {
    // A deletion passes empty text where the other mutations pass the request body they read.
    return ExecuteAPIMutation(*this, w, r, c.account.id, "", [&]() -> base::Result<APIOutcome> {
      if (auto removed = store_->RemoveMember(c.account.id, member->id); !removed) {
        return base::Fail(removed.error());
      }
      // The member was loaded before the removal, so its e-mail is still at hand for the audit
      // entry.
      APIAudit(*this, c.account, c.key, r, "scim.user.deleted", member->id, member->email);
      return APIOutcome{200, base::OrderedJson(SCIMInactiveUser(member->id))};
    });
  }

  // PATCH.
  std::vector<SCIMOperation> operations;
  std::optional<base::Error> nested;
  auto raw =
      ReadAPIJSON(r, "scimPatchRequest", {"schemas", "Operations"}, [&](base::JsonFields& f) {
        std::vector<std::string> schemas;
        f.StringList("schemas", schemas);
        ReadObjects(f, "Operations", "scimOperation", {"op", "path", "value"}, nested,
                    [&](const Json& item, base::JsonFields* fields) {
                      SCIMOperation op;
                      if (fields != nullptr) {
                        fields->String("op", op.op);
                        fields->String("path", op.path);
                        for (auto it = item.begin(); it != item.end(); ++it) {
                          // The value may be text, a list or a boolean, so it is copied as it
                          // stands and ParseSCIMPatch checks its type for the path. If the member
                          // is missing, op.value stays unset and both supported paths refuse it.
                          if (base::EqualFoldASCII(it.key(), "value")) op.value = *it;
                        }
                      }
                      operations.push_back(std::move(op));
                    });
      });
  if (!raw) return SCIMError(w, 400, "invalidSyntax", raw.error().message());
  if (nested) return SCIMError(w, 400, "invalidSyntax", nested->message());
  // Parsed before the mutation starts, so an invalid patch is answered with 400 and does not reach
  // the store.
  auto patch = ParseSCIMPatch(operations);
  if (!patch) return SCIMError(w, 400, "invalidValue", patch.error().message());
  ExecuteAPIMutation(*this, w, r, c.account.id, *raw, [&]() -> base::Result<APIOutcome> {
    account::Member m = *member;
    // Deactivation takes precedence: a patch that sets both a role and active false removes the
    // member without touching the role.
    if (patch->deactivate) {
      if (auto removed = store_->RemoveMember(c.account.id, m.id); !removed) {
        return base::Fail(removed.error());
      }
      APIAudit(*this, c.account, c.key, r, "scim.user.deactivated", m.id, m.email);
      return APIOutcome{200, base::OrderedJson(SCIMInactiveUser(m.id))};
    }
    // An empty role means the patch named none. A patch with just active true therefore changes
    // nothing in the store, but is still audited and answered with the member as it is.
    if (!patch->role.empty()) {
      if (auto changed = store_->UpdateMemberRole(c.account.id, m.id, patch->role); !changed) {
        return base::Fail(changed.error());
      }
      // Updates the local copy so that the answer shows the new role without reading the member
      // again.
      m.role = patch->role;
    }
    APIAudit(*this, c.account, c.key, r, "scim.user.updated", m.id, m.email);
    return APIOutcome{200, base::OrderedJson(SCIMUser(base_, m))};
  });
}

}  // namespace zolmer::control
