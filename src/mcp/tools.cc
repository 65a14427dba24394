/*
 * Holds the table of tools that the server lists and calls, the handlers that mostly forward to
 * one control-plane request, and the helpers shared with the mailbox tools. A call arrives as raw
 * argument text; a handler that needs arguments reads them through Decode, puts ids into the path
 * through EscapeSegment, sends the request and turns the answer into indented JSON. Failures
 * travel back as error results rather than exceptions. The schemas only tell the agent what to
 * send; they are not checked when a call comes in, so defaults and limits have to be applied by
 * the handlers or the control plane.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "mcp/json_text.h"

namespace zolmer::mcp {
namespace {

using base::Json;

// Every scope a key may hold; a list naming all of them asks for a full agent key.
constexpr std::array<std::string_view, 10> kAllScopes = {
    "api:read",       "tunnels:publish",  "provisioning:write", "keys:write", "domains:write",
    "policies:write", "automation:write", "webhooks:write",     "mail:read",  "mail:write"};

Json Property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// The bounds are advice to the agent in the schema. A limit that must hold needs its own code, as
// the cap in WaitForMessage shows.
Json Bounded(std::int64_t min, std::int64_t max, std::string_view description) {
  Json p = Property("integer", description);
  p["minimum"] = min;
  p["maximum"] = max;
  return p;
}

// With no arguments this gives an object schema with empty properties and an empty required list,
// which is what the tools without parameters use.
Json Schema(Json properties = Json::object(), std::vector<std::string> required = {}) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json(std::move(required))}};
}

// The request of a tool that reads one resource and hands the answer back.
using Request = base::Result<std::string> (ControlPlane::*)(const base::Context&, std::string_view,
                                                            std::string_view,
                                                            const std::optional<std::string>&);

// The request is a pointer to a member function, so the choice of ControlPlane call, and with it
// the credentials used, stays with the caller. No body is sent.
base::Result<std::string> Passthrough(const base::Context& ctx, ControlPlane& api, Request op,
                                      std::string_view method, std::string_view path) {
  auto body = (api.*op)(ctx, method, path, std::nullopt);
  if (!body) return base::Fail(body.error());
  return AnswerText(*body);
}

// Making the path a template argument yields one plain function per path with the signature of a
// handler, so it goes into the table without a lambda. The tool's arguments are ignored.
template <const char* kPath>
base::Result<std::string> Get(const base::Context& ctx, ControlPlane& api, std::string_view) {
  return Passthrough(ctx, api, &ControlPlane::API, "GET", kPath);
}

// An answer that must be one JSON object, indented.
base::Result<std::string> ObjectText(std::string_view body, std::string_view type_name) {
  // An empty body counts as success and is shown as the text null; ParseJson never sees it.
  if (base::TrimSpace(body).empty()) return std::string("null");
  auto parsed = ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  // type_name only serves the wording of the error when the answer is an array or a plain value.
  if (!parsed->is_object()) return base::Fail(base::JsonNotObject(*parsed, type_name));
  return Indented(*parsed);
}

// The one scope word of a new key for a list of scopes.
std::string ScopeWord(const std::vector<std::string>& scopes) {
  // Looks for each known scope in the list, so order, repeats and unknown extra words make no
  // difference. A scope added to kAllScopes must then also be named before a list counts as full.
  const bool every = std::all_of(kAllScopes.begin(), kAllScopes.end(), [&](std::string_view s) {
    return std::find(scopes.begin(), scopes.end(), s) != scopes.end();
  });
  if (every) return "agent";
  // Reached only when at least one scope is missing. For example, tunnels:publish with api:read
  // gives publish, and api:read alone gives readonly.
  if (std::find(scopes.begin(), scopes.end(), "tunnels:publish") != scopes.end()) return "publish";
  return "readonly";
}

base::Result<std::string> CreateKey(const base::Context& ctx, ControlPlane& api,
                                    std::string_view args) {
  std::string label;
  std::vector<std::string> scopes;
  if (auto d = Decode(args,
                      [&](base::JsonFields& f) {
                        f.String("label", label);
                        f.StringList("scopes", scopes);
                      });
      !d) {
    return base::Fail(d.error());
  }
  // The key endpoint takes one scope word, not a list: the narrowest word that grants what the
  // list asks for.
  base::OrderedJson body{{"label", label}};
  // An absent list and an empty one are treated alike: the request then carries no scope member at
  // all.
  if (!scopes.empty()) body["scope"] = ScopeWord(scopes);
  auto answer = api.API(ctx, "POST", "/api/v1/keys", base::JsonEncode(body));
  if (!answer) return base::Fail(answer.error());
  // The answer is handed over whole, because the new key's secret is shown only this once.
  return ObjectText(*answer, "map[string]interface {}");
}

// A DELETE of one resource whose result names the id and what happened to it.
base::Result<std::string> DeleteOne(const base::Context& ctx, ControlPlane& api,
                                    std::string_view args, std::string_view member,
                                    std::string_view collection, std::string_view done) {
  std::string id;
  if (auto d = Decode(args, [&](base::JsonFields& f) { f.String(member, id); }); !d) {
    return base::Fail(d.error());
  }
  // The id is appended directly, so collection has to end with a slash.
  auto answer = api.API(ctx, "DELETE", std::string(collection) + EscapeSegment(id), std::nullopt);
  if (!answer) return base::Fail(answer.error());
  // Built from the arguments, not from the answer. Revoking key k1 gives an object with id "k1"
  // and revoked true.
  return Indented(Json{{"id", id}, {std::string(done), true}});
}

base::Result<std::string> RevokeKey(const base::Context& ctx, ControlPlane& api,
                                    std::string_view args) {
  // The member name must equal the one in this tool's schema in BuildTable; with a different name
  // Decode would leave the id empty.
  return DeleteOne(ctx, api, args, "key_id", "/api/v1/keys/", "revoked");
}

base::Result<std::string> RemoveDomain(const base::Context& ctx, ControlPlane& api,
                                       std::string_view args) {
  return DeleteOne(ctx, api, args, "domain_id", "/api/v1/domains/", "removed");
}

base::Result<std::string> AddDomain(const base::Context& ctx, ControlPlane& api,
                                    std::string_view args) {
  std::string host, route;
  if (auto d = Decode(args,
                      [&](base::JsonFields& f) {
                        f.String("host", host);
                        f.String("route", route);
                      });
      !d) {
    return base::Fail(d.error());
  }
  // Decode leaves an absent member at its empty starting value, so host and route are both in the
  // request in either case.
  auto answer = api.API(ctx, "POST", "/api/v1/domains",
                        base::JsonEncode(base::OrderedJson{{"host", host}, {"route", route}}));
  if (!answer) return base::Fail(answer.error());
  return ObjectText(*answer, "map[string]interface {}");
}

base::Result<std::string> SetPolicy(const base::Context& ctx, ControlPlane& api,
                                    std::string_view args) {
  std::string route;
  // The arguments are read twice: here for the route and to reject malformed JSON with a clear
  // message, and below as raw members for the policy text.
  if (auto d = Decode(args, [&](base::JsonFields& f) { f.String("route", route); }); !d) {
    return base::Fail(d.error());
  }
  // The policy goes to the control plane as the agent wrote it, member order and number texts
  // included; only an absent one is refused here.
  std::optional<std::string_view> policy;
  // Empty arguments pass Decode without an error, so they arrive here; the policy then stays unset
  // and is refused below.
  if (!base::TrimSpace(args).empty()) {
    if (auto members = ObjectMembers(args)) policy = FindMember(*members, "policy");
  }
  if (!policy) {
    return base::Fail("policy is required; read zolmer_list_policies to see the expected shape");
  }
  // PUT replaces the whole document under the route, so members left out of the policy are not
  // merged in from the old one. CompactJson works on the raw text, not on a parsed value.
  auto answer =
      api.API(ctx, "PUT", "/api/v1/policies/" + EscapeSegment(route), CompactJson(*policy));
  if (!answer) return base::Fail(answer.error());
  return ObjectText(*answer, "map[string]interface {}");
}

// Named arrays, because a string literal cannot be the pointer argument of a template such as Get.
constexpr char kTunnels[] = "/api/v1/tunnels";
constexpr char kAccount[] = "/api/v1/account";
constexpr char kUsage[] = "/api/v1/usage";
constexpr char kKeys[] = "/api/v1/keys";
constexpr char kDomains[] = "/api/v1/domains";
constexpr char kPolicies[] = "/api/v1/policies";

// The order of the entries is the order in which tools/list shows them. Names, member names and
// defaults are repeated in descriptions, in kInstructions and in the handlers, so a change to one
// has to be carried through to the others.
std::vector<ToolDef> BuildTable() {
  const std::string inbox_id = "The inbox id returned by zolmer_create_inbox.";
  std::vector<ToolDef> t;
  // The range is 10 minutes to 7 days. The 3600 in the text repeats kDefaultLifetimeSeconds, which
  // CreateInbox fills in when the lifetime is left out.
  t.push_back(
      {"zolmer_create_inbox",
       "Create a throwaway e-mail inbox and return its address. Use it before signing up for a "
       "service that sends a verification code or confirmation link. The inbox only receives "
       "mail; it cannot send.",
       Schema({{"lifetime_seconds",
                Bounded(600, 604800,
                        "How long the inbox should live. Defaults to 3600 (1 hour). Longer "
                        "lifetimes may require a paid plan.")},
               {"local_part",
                Property("string",
                         "Optional fixed prefix before the @. Requires a plan with custom "
                         "addresses; omit it to get a random one, which is what you usually "
                         "want.")}}),
       CreateInbox});
  // The 90 and 300 seconds in the text repeat kDefaultWait and kLongestWait. The handler enforces
  // the upper bound only: a timeout of 2 is below the minimum given here but is still used as 2
  // seconds.
  t.push_back(
      {"zolmer_wait_for_message",
       "Block until a new message arrives in an inbox, then return it with the verification code "
       "and any links already extracted. Use this after triggering a sign-up, password reset or "
       "confirmation e-mail instead of polling zolmer_read_inbox in a loop. Returns at once when "
       "a matching message is already there.",
       Schema({{"inbox_id", Property("string", inbox_id)},
               {"timeout_seconds",
                Bounded(5, 300, "How long to wait before giving up. Defaults to 90, maximum 300.")},
               {"after", Property("string",
                                  "Only return messages received after this RFC3339 timestamp. "
                                  "Use it to ignore mail that arrived before you triggered the "
                                  "action.")},
               {"subject_contains",
                Property("string",
                         "Only return a message whose subject contains this text, "
                         "case-insensitive. Useful when an inbox receives more than one kind of "
                         "mail.")}},
              {"inbox_id"}),
       [](const base::Context& ctx, ControlPlane& api, std::string_view args) {
         // A handler has no clock parameter, so this lambda supplies the real one.
         return WaitForMessage(ctx, api, args, RealClock());
       }});
  // The promised order, newest first, comes from the sort in ReadInbox and not from the control
  // plane.
  t.push_back({"zolmer_read_inbox",
               "List the messages currently in an inbox, newest first, with their extracted "
               "codes and links. For mail that has not arrived yet, use zolmer_wait_for_message "
               "instead.",
               Schema({{"inbox_id", Property("string", inbox_id)}}, {"inbox_id"}), ReadInboxTool});
  // No parameters, and ListInboxes ignores whatever arguments are sent.
  t.push_back({"zolmer_list_inboxes",
               "List the temporary inboxes this workspace currently holds, with their addresses "
               "and expiry.",
               Schema(), ListInboxes});
  t.push_back({"zolmer_delete_inbox",
               "Delete a temporary inbox and every message in it immediately. Call this when a "
               "test is finished rather than waiting for expiry.",
               Schema({{"inbox_id", Property("string", "The inbox id to delete.")}}, {"inbox_id"}),
               DeleteInbox});
  // Served by Get, so the control plane's answer reaches the agent with its members unchanged,
  // only indented.
  t.push_back({"zolmer_list_tunnels",
               "List the workspace's tunnels with their public URLs, targets, status and "
               "traffic. Use it to find the public URL of a service that is already online.",
               Schema(), Get<kTunnels>});
  t.push_back({"zolmer_account",
               "Show the workspace: its plan, tunnel and bandwidth limits, and what the current "
               "key may do. Call this first when a tool fails with a permission or plan error.",
               Schema(), Get<kAccount>});
  t.push_back({"zolmer_usage", "Report bandwidth and request usage for the current billing period.",
               Schema(), Get<kUsage>});
  t.push_back({"zolmer_list_keys",
               "List the workspace's API keys \u2014 label, scopes, prefix, last use, expiry. "
               "Secrets are never returned.",
               Schema(), Get<kKeys>});
  // The scopes entry is written out because Property has no place for the items member that
  // describes an array's elements. Only the label is required; without scopes, CreateKey sends no
  // scope word.
  t.push_back(
      {"zolmer_create_key",
       "Create a new API key and return its secret. The secret is shown once and never again, so "
       "hand it to the user rather than storing it silently.",
       Schema({{"label", Property("string", "What this key is for, e.g. 'ci' or 'laptop'.")},
               {"scopes", Json{{"type", "array"},
                               {"items", Json{{"type", "string"}}},
                               {"description",
                                "Permissions to grant, e.g. tunnels:publish, api:read, "
                                "mail:read, mail:write. Grant the fewest that work."}}}},
              {"label"}),
       CreateKey});
  t.push_back(
      {"zolmer_revoke_key",
       "Revoke an API key immediately by id. Anything using it stops working at once.",
       Schema({{"key_id", Property("string", "The key id from zolmer_list_keys.")}}, {"key_id"}),
       RevokeKey});
  t.push_back({"zolmer_list_domains",
               "List custom domains attached to this workspace, which tunnel each points at, and "
               "whether verification has completed.",
               Schema(), Get<kDomains>});
  // Adding the domain does not wait for its verification: the tool returns the control plane's
  // answer at once, and zolmer_list_domains shows later whether it has completed.
  t.push_back(
      {"zolmer_add_domain",
       "Point a domain the user owns at one of the workspace's tunnels and return the DNS record "
       "to create. The domain stays pending until that record resolves, so tell the user what to "
       "add.",
       Schema({{"host", Property("string", "The hostname to serve, e.g. app.example.com.")},
               {"route", Property("string",
                                  "The tunnel name this hostname should reach, from "
                                  "zolmer_list_tunnels.")}},
              {"host", "route"}),
       AddDomain});
  t.push_back(
      {"zolmer_remove_domain", "Detach a custom domain from this workspace.",
       Schema({{"domain_id", Property("string", "The domain id from zolmer_list_domains.")}},
              {"domain_id"}),
       RemoveDomain});
  t.push_back({"zolmer_list_policies",
               "Show the edge access rules protecting each tunnel: password, IP allow-list, rate "
               "limit, SSO, and header rules.",
               Schema(), Get<kPolicies>});
  // additionalProperties leaves the shape of the policy open, in line with SetPolicy, which
  // forwards the document without looking inside it.
  t.push_back(
      {"zolmer_set_policy",
       "Set the edge access rules of one tunnel. This replaces the route's whole policy, so read "
       "zolmer_list_policies first and send back everything you want to keep.",
       Schema({{"route", Property("string", "The tunnel name to protect.")},
               {"policy", Json{{"type", "object"},
                               {"additionalProperties", true},
                               {"description",
                                "The policy document, matching the shape returned by "
                                "zolmer_list_policies."}}},
               {"_comment", Property("string", "Unused.")}},
              {"route", "policy"}),
       SetPolicy});
  return t;
}

}  // namespace

const std::vector<ToolDef>& ToolTable() {
  // Built at the first call, under the language's guarantee that a local static is initialized
  // once even with several threads. It is const and lives to the end of the program, so the
  // pointers FindTool returns stay valid.
  static const std::vector<ToolDef> table = BuildTable();
  return table;
}

// The match is exact, including case, unlike the member names of a request. An unknown or empty
// name gives a null pointer, which CallTool turns into an error reply.
const ToolDef* FindTool(std::string_view name) {
  for (const auto& t : ToolTable()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

base::Result<void> Decode(std::string_view args,
                          const std::function<void(base::JsonFields&)>& fields) {
  // Succeeds without calling fields, so the caller's variables keep the values they started with.
  // Handlers therefore have to initialize them and check for themselves what is required; a JSON
  // null below is treated the same way.
  if (base::TrimSpace(args).empty()) return {};
  auto fail = [](const base::Error& why) {
    return base::Fail(base::Error::Prefix("could not read the tool arguments", why));
  };
  auto parsed = ParseJson(args);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return fail(base::JsonNotObject(*parsed, "mcp.arguments"));
  base::JsonFields f(*parsed, "arguments");
  // The callback only names the members it wants. A wrong type is recorded in f and found by the
  // check after it, so variables may be partly filled when Decode fails, and callers must not use
  // them then.
  fields(f);
  if (f.error()) return fail(*f.error());
  return {};
}

// Keeps letters, digits and a few marks and writes each other byte as a percent sign and two hex
// digits. A slash or question mark in an id thus cannot begin a new path segment or a query: "a/b"
// becomes "a%2Fb".
std::string EscapeSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    // char may be signed; without the cast a byte above 127 could give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: the slash, 0x2F, gives 2 and F. Text in UTF-8 is
      // escaped byte by byte, so a two-byte character becomes two such groups.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The looser counterpart of ObjectText: arrays and plain values are accepted too, since list
// endpoints need not answer with an object. An empty body likewise becomes the text null.
base::Result<std::string> AnswerText(std::string_view body) {
  if (base::TrimSpace(body).empty()) return std::string("null");
  auto parsed = ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  return Indented(*parsed);
}

}  // namespace zolmer::mcp
