/*
 * Turns command-line text into routes, targets and relay addresses. ParseRoute and ParseRouteArg
 * both pass the target through NormalizeTarget and report its empty result as an error; the
 * repeatable flag reaches ParseRoute through RouteFlagValue. CheckDistinctNames works on a
 * finished list of routes, while SplitPositional sorts raw arguments without parsing them.
 */
#include "agent/routes.h"

#include <algorithm>

#include "agent/settings.h"
#include "base/hostport.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zolmer::agent {
namespace {

// Appends to a vector owned by the caller, which must outlive this object.
class RouteFlagValue : public base::FlagValue {
 public:
  explicit RouteFlagValue(std::vector<proto::Route>* routes) : routes_(routes) {}

  // A text that fails to parse leaves the list as it was.
  base::Result<void> Set(std::string_view text) override {
    auto route = ParseRoute(text);
    if (!route) return base::Fail(route.error());
    routes_->push_back(std::move(*route));
    return {};
  }

  std::string String() const override {
    std::string out;
    for (const auto& r : *routes_) {
      if (!out.empty()) out += ",";
      out += r.name + "=" + r.target;
    }
    return out;
  }

 private:
  std::vector<proto::Route>* routes_;
};

}  // namespace

std::string NormalizeTarget(std::string_view target) {
  // Text that already splits into host and port is kept, and so is text that is not a number, such
  // as db.
  if (target.empty() || base::SplitHostPort(target)) return std::string(target);
  const auto port = base::Atoi(target);
  if (!port) return std::string(target);
  // A number that is no port could never be dialled: it is refused, not published.
  if (*port < 1 || *port > 65535) return "";
  return "127.0.0.1:" + std::string(target);
}

base::Result<proto::Route> ParseRoute(std::string_view text) {
  const auto eq = text.find('=');
  // The first equals sign splits, so a=b=c gives the name a and the target b=c. A text such as "
  // =8080" gets past this check and is refused below, once trimming leaves its name empty.
  if (eq == std::string_view::npos || eq < 1) {
    return base::Fail("route must be name=port, got " + base::Quote(text));
  }
  proto::Route r;
  r.name = std::string(base::TrimSpace(text.substr(0, eq)));
  r.target = NormalizeTarget(base::TrimSpace(text.substr(eq + 1)));
  if (r.name.empty() || r.target.empty()) {
    return base::Fail("route " + base::Quote(text) + ": need name=<port|host:port>");
  }
  return r;
}

base::Result<proto::Route> ParseRouteArg(std::string_view arg) {
  if (arg.find('=') != std::string_view::npos) return ParseRoute(arg);
  proto::Route r;
  r.target = NormalizeTarget(base::TrimSpace(arg));
  if (r.target.empty()) {
    return base::Fail("bad route " + base::Quote(arg) +
                      " \u2014 try a port like 3000 or name=3000");
  }
  return r;
}

base::Result<void> CheckDistinctNames(const std::vector<proto::Route>& routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // Each route is compared with those before it, so the message uses the earlier route's
    // spelling. Two unnamed routes also count as sharing a name.
    for (std::size_t j = 0; j < i; ++j) {
      const proto::Route& a = routes[j];
      const proto::Route& b = routes[i];
      // Both ends key a route by its normal form, so "Web" and "web" are one route to them.
      if (NormalName(a.name) != NormalName(b.name)) continue;
      if (a.target == b.target) {
        return base::Fail(a.target + " is given twice as route " + base::Quote(a.name) +
                          " \u2014 list each route once");
      }
      return base::Fail("route name " + base::Quote(a.name) + " is given twice (" + a.target +
                        " and " + b.target + ") \u2014 give each route its own name");
    }
  }
  return {};
}

SplitArgs SplitPositional(const std::vector<std::string>& args) {
  static constexpr std::string_view kValueFlags[] = {"-c",  "-relay",  "-token",  "-transport",
                                                     "--c", "--relay", "--token", "--transport"};
  SplitArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) {
      out.positional.push_back(a);
      continue;
    }
    out.flags.push_back(a);
    const bool takes_value =
        a.find('=') == std::string::npos &&
        std::find(std::begin(kValueFlags), std::end(kValueFlags), a) != std::end(kValueFlags);
    // The value is taken along even when it begins with a dash. At the end of the list there is
    // none to take, and the flag goes to the parser alone.
    if (takes_value && i + 1 < args.size()) out.flags.push_back(args[++i]);
  }
  return out;
}

std::string NormalizeRelay(std::string_view relay, std::string_view transport) {
  // The tls and tcp transports keep a bare host:port, and an address that has a scheme is left
  // alone.
  if (!relay.empty() && relay.find("://") == std::string_view::npos &&
      (transport.empty() || transport == "ws")) {
    return "wss://" + std::string(relay);
  }
  return std::string(relay);
}

std::unique_ptr<base::FlagValue> RouteFlags(std::vector<proto::Route>* routes) {
  return std::make_unique<RouteFlagValue>(routes);
}

}  // namespace zolmer::agent
