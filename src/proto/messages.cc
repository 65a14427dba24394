/*
 * Builds, checks and converts the messages that agent and relay exchange as JSON lines. Encoding
 * fills an ordered object key by key, leaves out most fields that hold their default value, and
 * ends in Line. Decoding goes through ParseObject and then a JsonFields reader, whose error is
 * tested once the fields are read, so a half-filled message is not returned. Validation is a
 * separate step that the decoders do not run: a message can decode well and still ask for an
 * unsupported protocol or capability.
 */
#include "proto/messages.h"

#include <algorithm>

#include "base/json.h"
#include "base/quote.h"

namespace zolmer::proto {
namespace {

using base::Json;
using base::JsonFields;
using base::OrderedJson;

// Both the list offered to the peer and the set accepted by CheckRequired, so adding an entry also
// promises that this build can honour it.
constexpr const char* kCapabilities[] = {"multi-route", "tcp",         "udp",
                                         "heartbeat",   "relay-hints", "retry-after"};

bool Supported(const std::string& capability) {
  return std::find(std::begin(kCapabilities), std::end(kCapabilities), capability) !=
         std::end(kCapabilities);
}

// Stops at the first unknown name and quotes it in the error. An empty list passes.
base::Result<void> CheckRequired(const std::vector<std::string>& required) {
  for (const auto& c : required) {
    if (!Supported(c)) return base::Fail("unsupported mandatory capability " + base::Quote(c));
  }
  return {};
}

OrderedJson StringList(const std::vector<std::string>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Name and target are written even when empty. A flag is written only when true, because a missing
// flag decodes to the false default of Route.
OrderedJson RouteJson(const Route& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.name;
  j["target"] = r.target;
  if (r.tcp) j["tcp"] = true;
  if (r.udp) j["udp"] = true;
  if (r.dev) j["dev"] = true;
  return j;
}

OrderedJson AgentJson(const AgentInfo& a) {
  OrderedJson j = OrderedJson::object();
  if (!a.version.empty()) j["version"] = a.version;
  if (!a.os.empty()) j["os"] = a.os;
  if (!a.host.empty()) j["host"] = a.host;
  return j;
}

std::string Line(const OrderedJson& j) { return base::JsonEncode(j) + "\n"; }

// Parses text as one JSON object, or explains why it is not one.
base::Result<Json> ParseObject(std::string_view text, std::string_view type_name) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  // Valid JSON such as an array or a number ends here, with an error that names the expected
  // message type.
  if (!parsed->is_object()) return base::Fail(base::JsonNotObject(*parsed, type_name));
  return parsed;
}

// A parse error without the text of the token the parser stopped in. The relay logs why a
// registration did not decode, and that token can be the agent's secret.
base::Error WithoutLexeme(const base::Error& error) {
  const std::string& message = error.message();
  const auto cut = message.find("; last read: ");
  if (cut == std::string::npos) return error;
  // Keeps what stands before the marker: "bad value; last read: abc" becomes "bad value". The
  // result is a new error, not a wrap of the old one.
  return base::Error::New(message.substr(0, cut));
}

// Fills r from one element of the routes array. A null element leaves r at its defaults and still
// counts as a route. Faults are recorded on the parent reader under "routes", so a wrong field
// type inside a route is reported as a fault of the whole element, and DecodeRegister sees it in
// its final check.
void ReadRoute(const Json& j, Route& r, JsonFields& parent) {
  if (!j.is_object()) {
    if (!j.is_null()) parent.TypeError("routes", j, "Route");
    return;
  }
  JsonFields f(j, "Route");
  f.String("name", r.name);
  f.String("target", r.target);
  f.Bool("tcp", r.tcp);
  f.Bool("udp", r.udp);
  f.Bool("dev", r.dev);
  if (f.error()) parent.TypeError("routes", j, "Route");
}

}  // namespace

std::vector<std::string> SupportedCapabilities() {
  return {std::begin(kCapabilities), std::end(kCapabilities)};
}

Register NewRegister(std::string token, std::vector<Route> routes, AgentInfo agent) {
  Register reg;
  reg.token = std::move(token);
  reg.agent = std::move(agent);
  reg.protocol_version = kProtocolVersion;
  reg.capabilities = SupportedCapabilities();
  // Required capabilities make a relay that lacks them refuse, where it might otherwise ignore
  // part of the request. One TCP route requires just "tcp"; a TCP and a UDP route require
  // "multi-route", "tcp" and "udp".
  if (routes.size() >= 2) reg.required_capabilities.push_back("multi-route");
  if (std::any_of(routes.begin(), routes.end(), [](const Route& r) { return r.tcp; })) {
    reg.required_capabilities.push_back("tcp");
  }
  if (std::any_of(routes.begin(), routes.end(), [](const Route& r) { return r.udp; })) {
    reg.required_capabilities.push_back("udp");
  }
  // Moved last, since the checks above still read the list.
  reg.routes = std::move(routes);
  return reg;
}

RegisterAck NewRegisterAck() {
  RegisterAck ack;
  ack.protocol_version = kProtocolVersion;
  ack.minimum_protocol = kMinProtocol;
  ack.capabilities = SupportedCapabilities();
  return ack;
}

base::Result<void> ValidateRegister(const Register& reg) {
  // Zero is the value left when the key is absent, and it is accepted. Any other version must lie
  // in the supported range, so 2 is refused while the maximum is 1.
  if (reg.protocol_version != 0 &&
      (reg.protocol_version < kMinProtocol || reg.protocol_version > kMaxProtocol)) {
    return base::Fail("unsupported agent protocol " + std::to_string(reg.protocol_version) +
                      " (server supports " + std::to_string(kMinProtocol) + "-" +
                      std::to_string(kMaxProtocol) + ")");
  }
  return CheckRequired(reg.required_capabilities);
}

base::Result<void> ValidateAck(const RegisterAck& ack) {
  // Only the relay's minimum matters here: a relay with a newer protocol_version is accepted as
  // long as it still allows one this agent speaks. An absent minimum is 0 and passes.
  if (ack.minimum_protocol > kMaxProtocol) {
    return base::Fail("relay requires protocol " + std::to_string(ack.minimum_protocol) +
                      "; agent supports " + std::to_string(kMaxProtocol));
  }
  return CheckRequired(ack.required_capabilities);
}

// The routes array and the agent object are written even when empty; the other keys are left out
// when empty or zero. The order of the assignments is the key order on the wire.
std::string Encode(const Register& reg) {
  OrderedJson j = OrderedJson::object();
  if (!reg.token.empty()) j["token"] = reg.token;
  OrderedJson routes = OrderedJson::array();
  for (const auto& r : reg.routes) routes.push_back(RouteJson(r));
  j["routes"] = std::move(routes);
  j["agent"] = AgentJson(reg.agent);
  if (reg.protocol_version != 0) j["protocolVersion"] = reg.protocol_version;
  if (!reg.capabilities.empty()) j["capabilities"] = StringList(reg.capabilities);
  if (!reg.required_capabilities.empty()) {
    j["requiredCapabilities"] = StringList(reg.required_capabilities);
  }
  return Line(j);
}

std::string Encode(const RegisterAck& ack) {
  OrderedJson j = OrderedJson::object();
  j["base"] = ack.base;
  // Keeps "no map" apart from "empty map": the first is written as null, the second as {}.
  // DecodeRegisterAck restores the same difference.
  if (ack.names) {
    OrderedJson names = OrderedJson::object();
    for (const auto& [k, v] : *ack.names) names[k] = v;
    j["names"] = std::move(names);
  } else {
    j["names"] = nullptr;
  }
  if (!ack.ports.empty()) {
    OrderedJson ports = OrderedJson::object();
    for (const auto& [k, v] : ack.ports) ports[k] = v;
    j["ports"] = std::move(ports);
  }
  if (!ack.error.empty()) j["error"] = ack.error;
  if (ack.retryable) j["retryable"] = true;
  if (!ack.relay_hints.empty()) j["relayHints"] = StringList(ack.relay_hints);
  if (ack.retry_after_ms != 0) j["retryAfterMs"] = ack.retry_after_ms;
  if (ack.protocol_version != 0) j["protocolVersion"] = ack.protocol_version;
  if (ack.minimum_protocol != 0) j["minimumProtocol"] = ack.minimum_protocol;
  if (!ack.capabilities.empty()) j["capabilities"] = StringList(ack.capabilities);
  if (!ack.required_capabilities.empty()) {
    j["requiredCapabilities"] = StringList(ack.required_capabilities);
  }
  return Line(j);
}

std::string Encode(const Heartbeat& hb) {
  OrderedJson health = OrderedJson::object();
  // With no routes this still writes an empty health object.
  for (const auto& [k, v] : hb.health) health[k] = v;
  OrderedJson j = OrderedJson::object();
  j["health"] = std::move(health);
  return Line(j);
}

base::Result<Register> DecodeRegister(std::string_view text) {
  auto j = ParseObject(text, "Register");
  // Register is the message that carries the token, so its parse errors are shortened before they
  // leave; the other decoders pass theirs on whole.
  if (!j) return base::Fail(WithoutLexeme(j.error()));
  Register reg;
  JsonFields f(*j, "Register");
  f.String("token", reg.token);
  if (const Json* routes = f.Array("routes")) {
    for (const auto& item : *routes) {
      Route r;
      ReadRoute(item, r, f);
      reg.routes.push_back(std::move(r));
    }
  }
  if (const Json* agent = f.Object("agent")) {
    JsonFields a(*agent, "AgentInfo");
    a.String("version", reg.agent.version);
    a.String("os", reg.agent.os);
    a.String("host", reg.agent.host);
    // The nested reader keeps its own error, which f does not see, so it must be tested before a
    // leaves scope. As a result a fault in the agent is reported ahead of one already recorded for
    // the routes.
    if (a.error()) return base::Fail(*a.error());
  }
  f.Int("protocolVersion", reg.protocol_version);
  f.StringList("capabilities", reg.capabilities);
  f.StringList("requiredCapabilities", reg.required_capabilities);
  // Covers the faults of the top-level fields and those ReadRoute recorded; reg, with any partly
  // read routes, is then dropped.
  if (f.error()) return base::Fail(*f.error());
  return reg;
}

base::Result<RegisterAck> DecodeRegisterAck(std::string_view text) {
  auto j = ParseObject(text, "RegisterAck");
  if (!j) return base::Fail(j.error());
  RegisterAck ack;
  JsonFields f(*j, "RegisterAck");
  f.String("base", ack.base);
  if (f.Object("names") != nullptr) {
    // Engaged before the entries are read, so an empty object gives an empty map, while null or a
    // missing key leaves names unset.
    ack.names.emplace();
    f.StringMap("names", *ack.names);
  }
  f.IntMap("ports", ack.ports);
  f.String("error", ack.error);
  f.Bool("retryable", ack.retryable);
  f.StringList("relayHints", ack.relay_hints);
  f.Int("retryAfterMs", ack.retry_after_ms);
  f.Int("protocolVersion", ack.protocol_version);
  f.Int("minimumProtocol", ack.minimum_protocol);
  f.StringList("capabilities", ack.capabilities);
  f.StringList("requiredCapabilities", ack.required_capabilities);
  if (f.error()) return base::Fail(*f.error());
  return ack;
}

base::Result<Heartbeat> DecodeHeartbeat(std::string_view text) {
  auto j = ParseObject(text, "Heartbeat");
  if (!j) return base::Fail(j.error());
  Heartbeat hb;
  JsonFields f(*j, "Heartbeat");
  // A missing "health" key leaves the map empty, as in a fresh Heartbeat.
  f.BoolMap("health", hb.health);
  if (f.error()) return base::Fail(*f.error());
  return hb;
}

}  // namespace zolmer::proto
