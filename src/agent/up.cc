/*
 * Turns the arguments of the commands that publish services into SessionSettings and hands them to
 * Run, which ends the process. A flag wins over the saved configuration, and that over the
 * environment (for the token) or a default. Up and RawPort save what they settled before calling
 * Run, since nothing after it would execute; Main reads the configuration but saves nothing.
 * Generated names are kept in cfg.autonames, so a service gets the same name on its next run.
 * Arguments are checked before saving, so a refused command leaves the file as it was.
 */
#include <cstdlib>
#include <set>

#include "agent/commands.h"
#include "agent/config.h"
#include "agent/names.h"
#include "agent/routes.h"
#include "agent/tunnel.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::agent {
namespace {

// The first non-empty value.
std::string FirstOf(std::initializer_list<std::string_view> values) {
  // The order of the values is their priority. The result is a copy because a view may point at a
  // temporary of the call, such as the value of Getenv.
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// A text that is nothing but white space counts as not given.
std::string_view NonBlank(std::string_view s) { return base::TrimSpace(s).empty() ? "" : s; }

// Ends the process for arguments that cannot work, before anything is dialled or saved.
[[noreturn]] void UsageError(std::string_view message) {
  base::LogLine(message);
  std::exit(2);
}

// An explicit but blank relay would be saved and then dialled for ever.
void RefuseBlankRelay(const base::FlagSet& fs, std::string_view relay) {
  // Without IsSet a missing flag, which also leaves relay empty, would be refused instead of
  // falling back to the saved relay.
  if (fs.IsSet("relay") && base::TrimSpace(relay).empty()) {
    UsageError("zolmer " + fs.name() +
               ": --relay is blank \u2014 give the relay's address, e.g. --relay wss://your-relay");
  }
}

// Saves the configuration; a failure does not stop the command but is reported, in the words of
// the refusal `login` gives.
void SaveOrWarn(const std::string& explicit_path, const Config& c) {
  auto path = ConfigPath(explicit_path);
  if (!path) return;
  if (auto saved = SaveConfig(*path, c); !saved) {
    base::LogLine("zolmer: WARNING nothing will be remembered: " + saved.error().message());
  }
}

// Draws until a name is not in `taken`; only an error from RandomName ends the loop early.
base::Result<std::string> FreshName(const std::set<std::string>& taken) {
  while (true) {
    auto name = RandomName();
    if (!name) return name;
    if (!taken.contains(*name)) return name;
  }
}

}  // namespace

void Up(const std::vector<std::string>& args) {
  const SplitArgs split = SplitPositional(args);
  std::string config_path, relay, token, transport;
  bool dev = false;
  base::FlagSet fs("up", base::FlagSet::OnError::kExit);
  fs.StringVar(&config_path, "c", "", "config file path");
  fs.StringVar(&relay, "relay", "", "relay URL to connect to (saved for next time)");
  fs.StringVar(&token, "token", "", "API key from your dashboard (saved for next time)");
  fs.StringVar(&transport, "transport", "", "wire: ws | tls | tcp (saved for next time)");
  fs.BoolVar(&dev, "dev", false,
             "dev server mode: present requests to your app as localhost so hot-reload "
             "(Next.js/Vite HMR) works over the tunnel with no app config");
  (void)fs.Parse(split.flags);
  Config cfg = MustLoad(config_path);

  std::vector<proto::Route> routes;
  for (const auto& arg : split.positional) {
    auto r = ParseRouteArg(arg);
    if (!r) base::FatalLine("zolmer up: " + r.error().message());
    routes.push_back(std::move(*r));
  }
  if (routes.empty()) routes = ConfigRoutes(cfg);
  if (routes.empty()) base::FatalLine("zolmer up: nothing to expose \u2014 try `zolmer up 3000`");

  // Names already given are collected before one is generated; otherwise an unnamed route early in
  // the list could draw a name that a later route has.
  std::set<std::string> taken;
  for (const auto& r : routes) {
    if (!r.name.empty()) taken.insert(r.name);
  }
  for (auto& r : routes) {
    if (!r.name.empty()) continue;
    // Names are remembered by target, so the same target keeps its name from run to run. A
    // remembered name is not looked up in `taken`; a clash with another route is left to
    // CheckDistinctNames.
    if (auto it = cfg.autonames.find(r.target); it != cfg.autonames.end() && !it->second.empty()) {
      r.name = it->second;
    } else {
      auto name = FreshName(taken);
      if (!name) base::FatalLine("zolmer up: " + name.error().message());
      r.name = *name;
      cfg.autonames[r.target] = r.name;
    }
    taken.insert(r.name);
  }
  if (auto distinct = CheckDistinctNames(routes); !distinct) {
    UsageError("zolmer up: " + distinct.error().message());
  }
  if (dev) {
    // Saving keeps just names and targets, so dev mode lasts for this run only.
    for (auto& r : routes) r.dev = true;
  }

  RefuseBlankRelay(fs, relay);
  // A blank flag was refused above, so relay is empty or has text here; NonBlank makes a blank
  // saved value count as no relay.
  relay = FirstOf({relay, NonBlank(cfg.relay)});
  if (relay.empty()) {
    base::FatalLine(
        "zolmer up: no relay yet \u2014 connect once with `zolmer up 3000 --relay "
        "wss://your-relay --token <KEY>` (copy the command from your dashboard)");
  }
  token = FirstOf({token, cfg.token, base::Getenv("ZOLMER_TOKEN")});
  transport = FirstOf({transport, cfg.transport, "ws"});
  // The transport must be settled first, as the relay is normalised for it.
  relay = NormalizeRelay(relay, transport);

  cfg.relay = relay;
  cfg.transport = transport;
  cfg.token = token;
  // The routes of this run replace the saved ones, so a route left out of the command does not
  // return with the next bare `zolmer up`.
  cfg.routes.clear();
  for (const auto& r : routes) cfg.routes[r.name] = r.target;
  SaveOrWarn(config_path, cfg);

  SessionSettings s;
  s.relay = relay;
  s.transport = transport;
  s.token = token;
  s.routes = std::move(routes);
  Run(std::move(s));
}

namespace {

// Publishes one local port over TCP, UDP or both. Unlike Up it leaves cfg.routes alone, so a later
// bare `zolmer up` still finds the routes saved there, and it has no transport flag: the saved
// transport or ws applies.
void RawPort(const std::string& kind, const std::vector<std::string>& args) {
  const SplitArgs split = SplitPositional(args);
  std::string config_path, relay, token;
  bool also_udp = false, also_tcp = false;
  base::FlagSet fs(kind, base::FlagSet::OnError::kExit);
  fs.StringVar(&config_path, "c", "", "config file path");
  fs.StringVar(&relay, "relay", "", "relay URL (saved for next time)");
  fs.StringVar(&token, "token", "", "API key (saved for next time)");
  fs.BoolVar(&also_udp, "udp", false, "also serve UDP on the same public port");
  fs.BoolVar(&also_tcp, "tcp", false, "also serve TCP on the same public port");
  (void)fs.Parse(split.flags);
  const std::string example = kind == "tcp" ? "22" : "19132";
  if (split.positional.empty()) {
    base::FatalLine("zolmer " + kind + ": which local port? e.g. `zolmer " + kind + " " + example +
                    "`");
  }
  const std::string target = NormalizeTarget(base::TrimSpace(split.positional.front()));
  if (target.empty()) {
    base::FatalLine("zolmer " + kind + ": bad port " + base::Quote(split.positional.front()));
  }
  // The command's own protocol is on whatever the flags say; they can only add the other one. `tcp
  // 22 --udp` and `udp 22 --tcp` both end up with the two.
  const bool tcp = kind == "tcp" || also_tcp;
  const bool udp = kind == "udp" || also_udp;

  Config cfg = MustLoad(config_path);
  RefuseBlankRelay(fs, relay);
  relay = FirstOf({relay, NonBlank(cfg.relay)});
  if (relay.empty()) {
    base::FatalLine("zolmer " + kind + ": no relay yet \u2014 `zolmer " + kind + " " + example +
                    " --relay wss://your-relay --token <KEY>`");
  }
  token = FirstOf({token, cfg.token, base::Getenv("ZOLMER_TOKEN")});
  const std::string transport = FirstOf({cfg.transport, "ws"});
  relay = NormalizeRelay(relay, transport);

  // The prefix keeps names apart: one target has separate entries under tcp:, udp: and both:, next
  // to the one Up keeps under the bare target.
  const std::string key = std::string(tcp && udp ? "both" : (udp ? "udp" : "tcp")) + ":" + target;
  // operator[] adds an empty entry for a new key, and `name` refers to it, so a fresh name is
  // already in cfg when SaveOrWarn runs. With a single route there is no other name to avoid.
  std::string& name = cfg.autonames[key];
  if (name.empty()) {
    auto fresh = RandomName();
    if (!fresh) base::FatalLine("zolmer " + kind + ": " + fresh.error().message());
    name = *fresh;
  }
  proto::Route route{name, target, tcp, udp};
  cfg.relay = relay;
  cfg.transport = transport;
  cfg.token = token;
  SaveOrWarn(config_path, cfg);

  SessionSettings s;
  s.relay = relay;
  s.transport = transport;
  s.token = token;
  s.routes = {route};
  Run(std::move(s));
}

}  // namespace

void Tcp(const std::vector<std::string>& args) { RawPort("tcp", args); }
void Udp(const std::vector<std::string>& args) { RawPort("udp", args); }

void Main(const std::vector<std::string>& args) {
  std::vector<proto::Route> routes;
  std::string relay, name, target, transport, sni, via, token, config_path;
  bool insecure = false, dev = false;
  base::FlagSet fs("agent", base::FlagSet::OnError::kExit);
  fs.StringVar(&relay, "relay", "", "relay address to dial out to (default 127.0.0.1:7000)");
  fs.Var(RouteFlags(&routes), "route",
         "publish a local service: -route <name>=<port|host:port> (repeatable)");
  fs.StringVar(&name, "name", "", "single-route shorthand: subdomain name");
  fs.StringVar(&target, "target", "", "single-route shorthand: local port or host:port");
  fs.StringVar(&transport, "transport", "",
               "agent<->relay wire: tcp | tls | ws | reality | amnezia (default tcp)");
  fs.BoolVar(&insecure, "insecure", false,
             "tls: skip server cert verification (dev / self-signed only)");
  fs.StringVar(&sni, "sni", "", "tls: server name / SNI to present (defaults to relay host)");
  fs.StringVar(&via, "via", "",
               "route the dial through a local SOCKS5 proxy, e.g. socks5://127.0.0.1:1080 "
               "(sing-box for REALITY)");
  fs.StringVar(&token, "token", "",
               "shared secret the relay requires to register (or set ZOLMER_TOKEN)");
  fs.BoolVar(&dev, "dev", false,
             "dev server mode: present requests to your app as localhost so hot-reload "
             "(Next.js/Vite HMR) works over the tunnel");
  fs.StringVar(&config_path, "c", "", "config file path (default: per-user config dir)");
  (void)fs.Parse(args);
  const Config cfg = MustLoad(config_path);

  if (routes.empty() && (!name.empty() || !target.empty())) {
    const std::string local = target.empty() ? "127.0.0.1:3000" : NormalizeTarget(target);
    if (local.empty()) UsageError("zolmer agent: -target " + base::Quote(target) + " is no port");
    routes.push_back({name.empty() ? "app" : name, local});
  }
  if (routes.empty()) routes = ConfigRoutes(cfg);
  if (routes.empty()) routes.push_back({"app", "127.0.0.1:3000"});
  if (auto distinct = CheckDistinctNames(routes); !distinct) {
    UsageError("zolmer agent: " + distinct.error().message());
  }
  if (dev) {
    for (auto& r : routes) r.dev = true;
  }
  SessionSettings s;
  s.relay = FirstOf({relay, cfg.relay, "127.0.0.1:7000"});
  s.transport = FirstOf({transport, cfg.transport, "tcp"});
  s.token = FirstOf({token, cfg.token, base::Getenv("ZOLMER_TOKEN")});
  // These three come from flags alone and are not looked up in the configuration.
  s.server_name = sni;
  s.via = via;
  s.insecure = insecure;
  s.routes = std::move(routes);
  Run(std::move(s));
}

}  // namespace zolmer::agent
