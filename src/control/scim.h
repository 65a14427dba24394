#pragma once
// SCIM 2.0 user provisioning under the automation API: the pieces of the two handlers that need
// no server (the user resource, the filter, the patch reader and the error document).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/error.h"
#include "base/json.h"
#include "control/response.h"

namespace zolmer::control {

// One operation of a SCIM patch as decoded; value is absent when the operation has none.
struct SCIMOperation {
  std::string op;
  std::string path;
  std::optional<base::Json> value;
};

// What a SCIM patch asks for: a role ("admin" or "member", empty for none) and deactivation.
struct SCIMPatch {
  std::string role;
  bool deactivate = false;
};

// The user resource of a member, its location under the base host.
base::Json SCIMUser(std::string_view base_host, const account::Member& m);
// The answer for a removed member: schemas, id and active false.
base::Json SCIMInactiveUser(std::string_view id);
// The e-mail a SCIM filter selects; nullopt unless it reads `userName eq "<value>"`.
std::optional<std::string> SCIMEmailFilter(std::string_view filter);
// Reads the patch operations in order, the later of one kind winning; the error text is the
// answer's detail.
base::Result<SCIMPatch> ParseSCIMPatch(const std::vector<SCIMOperation>& operations);
// Writes a SCIM error: Content-Type "application/scim+json", the status, and the error document
// with the status as text and scimType only when type is not empty.
void SCIMError(Response& w, int status, std::string_view type, std::string_view message);

}  // namespace zolmer::control
