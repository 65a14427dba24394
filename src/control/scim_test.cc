// SCIM provisioning over HTTP with a service account's key, against the console on loopback.
#include "control/scim.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "control/testing.h"

namespace zolmer::control {
namespace {

using base::Json;
using testing::Browser;
using testing::Console;
using testing::Reply;

// Exercises the SCIM user endpoints at two levels. Table tests call SCIMEmailFilter and
// ParseSCIMPatch directly, while the SCIMTest cases send requests to a console and then check the
// reply, the member list and the audit trail held by the store. The fixture makes a workspace, a
// service account and a provisioning key for each test, so no state passes from one test to the
// next. Inside a test the steps do build on each other: a member created or patched early is read,
// replayed or removed later, so their order matters.
constexpr const char* kUsers = "/api/v1/scim/v2/Users";
constexpr const char* kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

// A body that does not parse is recorded as a failure, and an empty Json is returned so that the
// caller's own checks still run. EXPECT is used because the ASSERT macros return void and cannot
// stand in a function that returns a value.
Json Body(const Reply& r) {
  auto v = base::JsonParse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : Json();
}

// The attribute name matches in any case, but the operator must be lower-case "eq", and the
// address comes back with its case unchanged. Extra spaces are tolerated; a quote missing on
// either side, or nothing between the quotes, makes the filter unreadable.
TEST(SCIMFilterTest, OnlyUserNameEquality) {
  struct Case {
    std::string filter;
    // nullopt means the filter must be refused, which differs from reading an empty address.
    std::optional<std::string> email;
  } cases[] = {
      {R"(userName eq "ann@example.test")", "ann@example.test"},
      {R"(USERNAME eq "Ann@Example.test")", "Ann@Example.test"},
      {R"(  userName   eq   "a@b.test"  )", "a@b.test"},
      {R"(userName eq ""a@b.test"")", "a@b.test"},  // every surrounding quote goes
      {R"(userName EQ "ann@example.test")", std::nullopt},
      {R"(userName eq "ann@example.test)", std::nullopt},
      {R"(userName eq ann@example.test")", std::nullopt},
      {R"(userName eq "")", std::nullopt},
      {R"(emails eq "ann@example.test")", std::nullopt},
      {R"(userName co "ann")", std::nullopt},
      {"userName eq", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    // Names the row in any failure, since every row is checked by the same line.
    SCOPED_TRACE(tc.filter);
    EXPECT_EQ(SCIMEmailFilter(tc.filter), tc.email);
  }
}

// Runs the patch reader alone, without a server, on whole lists of operations. One bad operation
// refuses the whole patch, even after a good one, as in "remove after a good one".
TEST(SCIMPatchTest, OperationsInOrder) {
  // The value is given as JSON text, so "false" is a boolean and "\"false\"" is a string. nullopt
  // leaves the value absent, which is not the same as the text "null", a value that is present and
  // null.
  auto op = [](std::string o, std::string path, std::optional<std::string> value) {
    SCIMOperation out{std::move(o), std::move(path), std::nullopt};
    if (value) out.value = base::JsonParse(*value).value();
    return out;
  };
  struct Case {
    std::string label;
    std::vector<SCIMOperation> ops;
    std::string error;  // empty: accepted
    // Empty when the patch has no roles operation; a roles operation that is accepted gives
    // "admin" or "member".
    std::string role;
    // Defaulted so that only the rows that expect a deactivation have to name it.
    bool deactivate = false;
  };
  // Only the first entry of roles counts: [null, admin] gives "member", not "admin". A value other
  // than admin, such as "owner", also falls back to "member" without an error. A role and a
  // deactivation in one patch are both reported, here "admin" and true, so the reader itself drops
  // neither; false followed by true for active leaves deactivate false.
  const std::vector<Case> cases = {
      {"none", {}, "at least one operation is required"},
      {"add",
       {op("add", "roles", R"([{"value":"admin"}])")},
       "only replace operations are supported"},
      {"remove after a good one",
       {op("Replace", "active", "true"), op("remove", "active", std::nullopt)},
       "only replace operations are supported"},
      {"roles any case", {op("REPLACE", "Roles", R"([{"value":"Admin"}])")}, "", "admin"},
      {"roles other value", {op("replace", "roles", R"([{"value":"owner"}])")}, "", "member"},
      {"roles with other members",
       {op("replace", "roles", R"([{"value":"admin","primary":true}])")},
       "",
       "admin"},
      {"roles empty", {op("replace", "roles", "[]")}, "roles must contain a value"},
      {"roles not a list",
       {op("replace", "roles", R"({"value":"admin"})")},
       "roles must contain a value"},
      {"roles value not text",
       {op("replace", "roles", R"([{"value":1}])")},
       "roles must contain a value"},
      // The entry's key is matched as every other key of a body: exactly, else in any case.
      {"roles value key in capitals",
       {op("replace", "roles", R"([{"Value":"admin"}])")},
       "",
       "admin"},
      {"roles value key in capitals not text",
       {op("replace", "roles", R"([{"VALUE":1}])")},
       "roles must contain a value"},
      {"roles first entry null",
       {op("replace", "roles", R"([null,{"value":"admin"}])")},
       "",
       "member"},
      {"roles without value", {op("replace", "roles", std::nullopt)}, "roles must contain a value"},
      {"active false", {op("replace", "active", "false")}, "", "", true},
      {"active false then true",
       {op("replace", "active", "false"), op("replace", "active", "true")},
       ""},
      {"active as text", {op("replace", "active", R"("false")")}, "active must be boolean"},
      {"active null", {op("replace", "active", "null")}, "active must be boolean"},
      {"deactivation wins over a role",
       {op("replace", "roles", R"([{"value":"admin"}])"), op("replace", "active", "false")},
       "",
       "admin",
       true},
      {"later role wins",
       {op("replace", "roles", R"([{"value":"admin"}])"),
        op("replace", "roles", R"([{"value":"member"}])")},
       "",
       "member"},
      {"unknown path",
       {op("replace", "name.givenName", R"("Ann")")},
       R"(unsupported path "name.givenName")"},
      {"empty path", {op("replace", "", "true")}, R"(unsupported path "")"},
      {"path needing escapes", {op("replace", "a\"b\n", "true")}, R"(unsupported path "a\"b\n")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto got = ParseSCIMPatch(tc.ops);
    if (!tc.error.empty()) {
      // Must stop the test on failure, because the next line reads the error of a result that
      // would hold none.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.error);
      // A refused patch has no role or deactivation to compare.
      continue;
    }
    // Guards the two reads below, which need a result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->role, tc.role);
    EXPECT_EQ(got->deactivate, tc.deactivate);
  }
}

// Shared setup and helpers for the HTTP tests. The constructor prepares the workspace and key,
// Call sends requests with them, and Audits and MemberByEmail look into the store directly, so
// that a test can confirm the effect of a request and not only its reply.
class SCIMTest : public ::testing::Test {
 protected:
  // ws_ is built from c_, which works because c_ is declared before it. The service account must
  // exist before the token, which is issued for its id.
  SCIMTest() : ws_(c_.AddWorkspace("own@example.test", "acme", "correct horse battery")) {
    sa_ = c_.store->CreateServiceAccount(ws_.id, "idp").value();
    // The token carries provisioning:write, the scope whose absence is answered with 403 in the
    // Authentication test. The raw text is kept because that is what goes into the Authorization
    // header.
    key_ = c_.store
               ->IssueServiceToken(ws_.id, sa_.id, "scim", {"provisioning:write"}, {}, base::Time())
               .value()
               .raw;
  }

  // Sends one request as the service account. An empty idem or body leaves out its header
  // altogether, which is how tests ask for a missing idempotency key. An empty key means key_, so
  // a request without any credentials has to go through b_.Send directly.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& idem = "", const std::string& key = "") {
    std::vector<std::string> h = {"Authorization: Bearer " + (key.empty() ? key_ : key)};
    if (!idem.empty()) h.push_back("Idempotency-Key: " + idem);
    if (!body.empty()) h.push_back("Content-Type: application/scim+json");
    return b_.Send(method, target, h, body);
  }

  // A SCIM error: its status, content type and document, scimType only when given.
  void ExpectSCIMError(const Reply& r, int status, const std::string& type,
                       const std::string& detail) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/scim+json");
    // The status appears in the document as text, "404" and not 404.
    Json want{{"schemas", {kErrorSchema}}, {"status", std::to_string(status)}, {"detail", detail}};
    if (!type.empty()) want["scimType"] = type;
    // Compares the whole body as text, including the final newline, so an unexpected extra member
    // such as scimType fails too.
    EXPECT_EQ(r.body, base::JsonEncode(base::OrderedJson(want)) + "\n");
  }

  // Picks the events of this workspace whose action matches exactly. Events of a second workspace
  // are not seen here.
  std::vector<account::AuditEvent> Audits(std::string_view action) {
    std::vector<account::AuditEvent> out;
    for (auto& e : c_.store->AuditForAccount(ws_.id, 500, 0)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  // The comparison is exact, so callers pass the address in the lower-case form that is stored.
  // The member is returned as a copy taken at the time of the call; call again after a request to
  // see its effect. nullopt also serves as the proof that a member was removed.
  std::optional<account::Member> MemberByEmail(const std::string& email) {
    for (auto& m : c_.store->MembersForAccount(ws_.id)) {
      if (m.email == email) return m;
    }
    return std::nullopt;
  }

  // Keep this first: ws_ and b_ are initialised from it in declaration order, and it is destroyed
  // after them.
  Console c_;
  account::Account ws_;
  account::ServiceAccount sa_;
  std::string key_;
  Browser b_ = c_.NewBrowser();
};

// Follows one member through creation, replay, a conflicting reuse of the key and a read. The
// later steps compare with the first reply, so it must stay the reference.
TEST_F(SCIMTest, CreateReadAndReplay) {
  const std::string body =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":" Ann@Example.test ",)"
      R"("active":true,"roles":[{"value":"Admin"}]})";
  Reply r = Call("POST", kUsers, body, "create-ann-1");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto m = MemberByEmail("ann@example.test");
  ASSERT_TRUE(m.has_value());
  // "Admin" is no role the store knows: the member is a member, active and verified at once.
  EXPECT_EQ(m->role, "member");
  EXPECT_EQ(m->status, "active");
  EXPECT_FALSE(m->email_verified_at.IsZero());
  // Members in byte order of their names, the creation time in RFC 3339.
  EXPECT_EQ(r.body, R"({"active":true,"id":")" + m->id + R"(","meta":{"created":")" +
                        base::FormatRFC3339(m->created_at) +
                        R"(","location":"https://zolmer.test/api/v1/scim/v2/Users/)" + m->id +
                        R"(","resourceType":"User"},"roles":[{"primary":true,"value":"member"}],)"
                        R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],)"
                        R"("userName":"ann@example.test"})"
                        "\n");
  auto created = Audits("scim.user.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, m->id);
  EXPECT_EQ(created[0].detail, "ann@example.test");
  EXPECT_EQ(created[0].actor, "service-account:" + sa_.id);

  // The same request under the same key is answered from the record, not run again.
  const Reply again = Call("POST", kUsers, body, "create-ann-1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Audits("scim.user.created").size(), 1u);
  // The same key with a different body is refused and not answered from the record. This error is
  // an object with a code, not a SCIM document.
  EXPECT_EQ(Body(Call("POST", kUsers, R"({"userName":"bob@example.test"})",
                      "create-ann-1"))["error"]["code"],
            "idempotency_conflict");

  // Reading one.
  r = Call("GET", std::string(kUsers) + "/" + m->id);
  EXPECT_EQ(r.status, 200);
  // Reading gives byte for byte the document that creation returned.
  EXPECT_EQ(r.body, again.body);
  ExpectSCIMError(Call("GET", std::string(kUsers) + "/nosuch"), 404, "", "user not found");
  // A trailing slash with no id is a lookup of an unknown user, not the list.
  ExpectSCIMError(Call("GET", std::string(kUsers) + "/"), 404, "", "user not found");

  // A role the store knows is kept; no roles is "member".
  ASSERT_EQ(Call("POST", kUsers, R"({"userName":"adm@example.test","roles":[{"value":"admin"}]})",
                 "create-adm-1")
                .status,
            201);
  // Lower-case "admin" is kept on creation, unlike "Admin" above. A patch is more lenient and
  // accepts both.
  EXPECT_EQ(MemberByEmail("adm@example.test")->role, "admin");
  ASSERT_EQ(
      Call("POST", kUsers, R"({"userName":"plain@example.test","roles":[]})", "create-pl-1").status,
      201);
  EXPECT_EQ(MemberByEmail("plain@example.test")->role, "member");
}

// Each row is one refused creation, and the checks after the loop confirm that none of them left a
// member or an audit event behind.
TEST_F(SCIMTest, CreateRefusals) {
  struct Case {
    std::string label;
    std::string body;
    std::string idem;
    int status;
    std::string scim_type;  // a SCIM error when set, else a problem code
    // Holds the expected detail text when scim_type is set, otherwise the code inside the error
    // object. Empty in a SCIM row skips the detail check, as for the body "{", where only the type
    // and status are fixed.
    std::string code;
  } cases[] = {
      {"no idempotency key", R"({"userName":"a@example.test"})", "", 400, "",
       "invalid_idempotency_key"},
      {"short idempotency key", R"({"userName":"a@example.test"})", "short", 400, "",
       "invalid_idempotency_key"},
      {"inactive", R"({"userName":"a@example.test","active":false})", "idem-inactive", 400,
       "invalidValue", "new users must be active"},
      {"unknown member", R"({"userName":"a@example.test","name":{"givenName":"A"}})", "idem-name-1",
       400, "invalidSyntax", R"(json: unknown field "name")"},
      {"emails member", R"({"userName":"a@example.test","emails":[]})", "idem-emails1", 400,
       "invalidSyntax", R"(json: unknown field "emails")"},
      {"not json", "{", "idem-broken1", 400, "invalidSyntax", ""},
      {"two values", R"({"userName":"a@example.test"}{})", "idem-twice-1", 400, "invalidSyntax",
       "request must contain one JSON object"},
      {"address without @", R"({"userName":"nobody"})", "idem-noat-1", 400, "", "invalid_request"},
      {"address of the owner", R"({"userName":"own@example.test"})", "idem-owner1", 409, "",
       "conflict"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const Reply r = Call("POST", kUsers, tc.body, tc.idem);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // Two error shapes are in use: body and value errors come as SCIM documents, while
    // idempotency, address and conflict errors come as an object with a code.
    if (!tc.scim_type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/scim+json");
      EXPECT_EQ(Body(r)["scimType"], tc.scim_type);
      EXPECT_EQ(Body(r)["status"], std::to_string(tc.status));
      if (!tc.code.empty()) {
        EXPECT_EQ(Body(r)["detail"], tc.code);
      }
    } else {
      EXPECT_EQ(Body(r)["error"]["code"], tc.code);
    }
  }
  // The list is empty although the owner's address was refused with 409, so an owner is not listed
  // as a member but the address still counts as taken.
  EXPECT_TRUE(c_.store->MembersForAccount(ws_.id).empty());
  EXPECT_TRUE(Audits("scim.user.created").empty());
}

// Separates three refusals: no key gives 401, a key without the scope gives 403, and a method the
// resource lacks gives 405.
TEST_F(SCIMTest, Authentication) {
  // Bypasses Call, which would add the Authorization header.
  Reply r = b_.Send("GET", kUsers, {}, "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // A valid key of the same workspace, so that the refusal can only come from its scope.
  auto reader = c_.store->IssueKey(ws_.id, "reader", "readonly", base::Time()).value().raw;
  r = Call("GET", kUsers, "", "", reader);
  EXPECT_EQ(r.status, 403);
  // Here error is plain text, not an object with a code.
  EXPECT_EQ(Body(r)["error"], "API key lacks provisioning:write scope");
  // The id does not exist and no idempotency key is sent, yet the answer is 403: the scope is
  // checked ahead of both.
  r = Call("DELETE", std::string(kUsers) + "/x", "", "", reader);
  EXPECT_EQ(r.status, 403);
  // The methods of each resource.
  r = Call("PUT", std::string(kUsers) + "/x");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "DELETE, GET, HEAD, PATCH");
  EXPECT_EQ(Call("DELETE", kUsers).Header("Allow"), "GET, HEAD, POST");
}

// Uses 103 members because a page holds at most 100, which leaves a second page of three.
TEST_F(SCIMTest, ListFilterAndPages) {
  // 103 members, the first one invited only.
  for (int i = 0; i < 103; ++i) {
    char email[64];
    // The number is padded to three digits so that position and address line up: startIndex counts
    // from 1, so position 101 is user100.
    std::snprintf(email, sizeof email, "user%03d@example.test", i);
    // AddMember only invites, while ProvisionMember makes an active member; the filter check
    // further down relies on user000 being the invited one.
    if (i == 0) {
      ASSERT_TRUE(c_.store->AddMember(ws_.id, email, "member").has_value());
    } else {
      ASSERT_TRUE(c_.store->ProvisionMember(ws_.id, email, "member").has_value());
    }
  }
  struct Case {
    std::string query;
    // Values expected back in startIndex and itemsPerPage. A count that is zero, negative,
    // unparsable or above 100 becomes 100, and a start below 1 or unparsable becomes 1. A start
    // past the end is returned as given with no items. 9223372036854775807 is the largest 64-bit
    // signed value, so working out the end of that page must not overflow; one more no longer
    // parses and falls back to 1.
    std::int64_t start, items;
    std::string first;  // e-mail of the first resource, "" for none
  } cases[] = {
      {"", 1, 100, "user000@example.test"},
      {"?count=0", 1, 100, "user000@example.test"},
      {"?count=500", 1, 100, "user000@example.test"},
      {"?count=-3", 1, 100, "user000@example.test"},
      {"?count=abc&startIndex=abc", 1, 100, "user000@example.test"},
      {"?count=2&startIndex=0", 1, 2, "user000@example.test"},
      {"?count=2&startIndex=-7", 1, 2, "user000@example.test"},
      {"?count=100&startIndex=101", 101, 3, "user100@example.test"},
      {"?startIndex=103", 103, 1, "user102@example.test"},
      {"?startIndex=104", 104, 0, ""},
      {"?startIndex=9223372036854775807&count=100", 9223372036854775807, 0, ""},
      {"?startIndex=9223372036854775808", 1, 100, "user000@example.test"},  // unparsable
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const Reply r = Call("GET", kUsers + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = Body(r);
    EXPECT_EQ(j["schemas"], Json::array({"urn:ietf:params:scim:api:messages:2.0:ListResponse"}));
    // The total counts all matches, whatever page is asked for.
    EXPECT_EQ(j["totalResults"], 103);
    EXPECT_EQ(j["startIndex"], tc.start);
    EXPECT_EQ(j["itemsPerPage"], tc.items);
    ASSERT_TRUE(j["Resources"].is_array());
    EXPECT_EQ(static_cast<std::int64_t>(j["Resources"].size()), tc.items);
    // An empty page has no first entry to index.
    if (!tc.first.empty()) {
      EXPECT_EQ(j["Resources"][0]["userName"], tc.first);
    }
  }
  // The list is written with its members in byte order, "Resources" first.
  EXPECT_TRUE(Call("GET", std::string(kUsers) + "?startIndex=500")
                  .body.starts_with(R"({"Resources":[],"itemsPerPage":0,"schemas":)"));

  // Filters: one address in any case; the invited member is listed as active.
  Reply r = Call("GET", std::string(kUsers) + "?filter=userName%20eq%20%22USER000@example.test%22");
  Json j = Body(r);
  EXPECT_EQ(j["totalResults"], 1);
  EXPECT_EQ(j["Resources"][0]["userName"], "user000@example.test");
  EXPECT_EQ(j["Resources"][0]["active"], true);
  r = Call("GET", std::string(kUsers) + "?filter=userName%20eq%20%22nobody@example.test%22");
  EXPECT_EQ(Body(r)["totalResults"], 0);
  // No match is an ordinary empty list, with Resources present as an array, not an error.
  EXPECT_EQ(Body(r)["Resources"], Json::array());
  // The upper-case operator is refused over HTTP as it is by SCIMEmailFilter, instead of being
  // ignored and listing everyone.
  ExpectSCIMError(Call("GET", std::string(kUsers) + "?filter=userName%20EQ%20%22a%22"), 400,
                  "invalidFilter", "only userName eq filters are supported");
  // A blank filter is none.
  EXPECT_EQ(Body(Call("GET", std::string(kUsers) + "?filter=%20%20"))["totalResults"], 103);
}

// One member goes through a series of patches, each starting from the state the last one left.
// Each patch has its own idempotency key, so that none is answered from the record of another; the
// last step reuses a key on purpose.
TEST_F(SCIMTest, PatchSequencesAndRemoval) {
  auto m = c_.store->ProvisionMember(ws_.id, "pat@example.test", "member").value();
  const std::string path = std::string(kUsers) + "/" + m.id;
  // ops is pasted in as raw JSON, which lets a test send something other than an array of
  // operations.
  auto patch = [&](const std::string& ops, const std::string& idem) {
    return Call(
        "PATCH", path,
        R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)" + ops + "}",
        idem);
  };

  // "Admin" through a patch is "admin".
  Reply r =
      patch(R"([{"op":"replace","path":"roles","value":[{"value":"Admin"}]}])", "patch-1-key");
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked in the reply and again in the store, so the two cannot drift apart unnoticed.
  EXPECT_EQ(Body(r)["roles"][0]["value"], "admin");
  EXPECT_EQ(MemberByEmail("pat@example.test")->role, "admin");

  // Deactivated and reactivated in one patch: only an update.
  r = patch(R"([{"op":"replace","path":"active","value":false},)"
            R"({"op":"Replace","path":"ACTIVE","value":true}])",
            "patch-2-key");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["active"], true);
  // The member is still there, so the first operation was not carried out on its own before the
  // second was read.
  ASSERT_TRUE(MemberByEmail("pat@example.test").has_value());
  // Active alone changes nothing and is still an audited update.
  r = patch(R"([{"op":"replace","path":"active","value":true}])", "patch-3-key");
  EXPECT_EQ(r.status, 200);
  // Still the role set by the first patch; a patch without roles must not reset it to "member".
  EXPECT_EQ(MemberByEmail("pat@example.test")->role, "admin");
  // One each for the role change, the off-and-on patch and the patch with active alone.
  EXPECT_EQ(Audits("scim.user.updated").size(), 3u);

  // Refused patches change nothing.
  ExpectSCIMError(
      patch(R"([{"op":"add","path":"roles","value":[{"value":"member"}]}])", "patch-4-key"), 400,
      "invalidValue", "only replace operations are supported");
  ExpectSCIMError(patch(R"([{"op":"replace","path":"active","value":null}])", "patch-5-key"), 400,
                  "invalidValue", "active must be boolean");
  // The operation would deactivate the member if the extra field were ignored, so the checks below
  // also prove that it was refused before taking effect.
  ExpectSCIMError(
      patch(R"([{"op":"replace","path":"active","value":false,"extra":1}])", "patch-6-key"), 400,
      "invalidSyntax", R"(json: unknown field "extra")");
  ExpectSCIMError(patch(R"("nope")", "patch-7-key"), 400, "invalidSyntax",
                  "json: cannot unmarshal string into field scimPatchRequest.Operations of type "
                  "array");
  // Covers all the refused patches above at once: the member remains and no deactivation was
  // recorded.
  EXPECT_TRUE(MemberByEmail("pat@example.test").has_value());
  EXPECT_TRUE(Audits("scim.user.deactivated").empty());

  // Deactivation removes the member: afterwards it is unknown, to a replay of the same patch too.
  const std::string off = R"([{"op":"replace","path":"active","value":false}])";
  r = patch(off, "patch-8-key");
  EXPECT_EQ(r.status, 200) << r.body;
  // The reply is the short form with only schemas, id and active, since the member is gone by
  // then.
  EXPECT_EQ(r.body, R"({"active":false,"id":")" + m.id +
                        R"(","schemas":["urn:ietf:params:scim:schemas:core:2.0:User"]})"
                        "\n");
  EXPECT_FALSE(MemberByEmail("pat@example.test").has_value());
  auto deactivated = Audits("scim.user.deactivated");
  // Stops here if the event is missing, as the next line indexes the list.
  ASSERT_EQ(deactivated.size(), 1u);
  EXPECT_EQ(deactivated[0].detail, "pat@example.test");
  ExpectSCIMError(Call("GET", path), 404, "", "user not found");
  // Unlike a repeated creation, this is not answered from the record: the removed member is
  // reported as unknown even under the key that succeeded.
  ExpectSCIMError(patch(off, "patch-8-key"), 404, "", "user not found");
}

// Removes a member by DELETE and checks that repeats find nothing and add no second audit event.
TEST_F(SCIMTest, DeleteOnceThenUnknown) {
  auto m = c_.store->ProvisionMember(ws_.id, "del@example.test", "admin").value();
  const std::string path = std::string(kUsers) + "/" + m.id;
  // A refusal for the missing key must leave the member in place, or the deletion that follows
  // would not return 200.
  EXPECT_EQ(Body(Call("DELETE", path))["error"]["code"], "invalid_idempotency_key");
  Reply r = Call("DELETE", path, "", "delete-key-1");
  EXPECT_EQ(r.status, 200) << r.body;
  // Deletion answers with the same short document as a deactivating patch.
  EXPECT_EQ(Body(r), SCIMInactiveUser(m.id));
  EXPECT_FALSE(MemberByEmail("del@example.test").has_value());
  ASSERT_EQ(Audits("scim.user.deleted").size(), 1u);
  EXPECT_EQ(Audits("scim.user.deleted")[0].target, m.id);
  // The used key and a fresh one get the same 404, so a client that retries after a lost reply has
  // to expect it.
  ExpectSCIMError(Call("DELETE", path, "", "delete-key-1"), 404, "", "user not found");
  ExpectSCIMError(Call("DELETE", path, "", "delete-key-2"), 404, "", "user not found");
  EXPECT_EQ(Audits("scim.user.deleted").size(), 1u);

  // A member of another workspace is unknown here.
  auto other = c_.AddWorkspace("else@example.test", "else", "correct horse battery");
  auto theirs = c_.store->ProvisionMember(other.id, "theirs@example.test", "member").value();
  // The id is real but belongs to another workspace, and the answer is the same as for an id that
  // does not exist, so it does not reveal the member.
  ExpectSCIMError(Call("DELETE", std::string(kUsers) + "/" + theirs.id, "", "delete-key-3"), 404,
                  "", "user not found");
  // The status alone would not show whether the other workspace was touched, so its member is
  // counted as well.
  EXPECT_EQ(c_.store->MembersForAccount(other.id).size(), 1u);
}

}  // namespace
}  // namespace zolmer::control
