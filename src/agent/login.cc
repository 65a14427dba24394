/*
 * Stores and removes the relay login. Login splits its arguments so that the relay may stand
 * before or after the flags, fills gaps from the positional argument and the environment, and
 * writes the result to the config file; Logout deletes that file. Both find the file with
 * ConfigPath and rely on FatalLine not returning, since the values it guards are used right after.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/commands.h"
#include "agent/config.h"
#include "agent/routes.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/stdio.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zolmer::agent {
namespace {

// Separates login's positional relay from its flags. Flags that take a value keep it, so
// `login -token T relay` does not mistake the token for the relay.
struct LoginArgs {
  std::string relay;
  std::vector<std::string> flags;
};

LoginArgs SplitLoginArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kValueFlags[] = {"c", "relay", "token", "transport"};
  LoginArgs out;
  bool have_relay = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone dash counts as positional. Only the first positional is the relay; later ones stay
    // among the flags for the parser to handle.
    if (!a.starts_with("-") || a == "-") {
      if (!have_relay) {
        out.relay = a;
        have_relay = true;
      } else {
        out.flags.push_back(a);
      }
      continue;
    }
    out.flags.push_back(a);
    std::string_view name(a);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    // A flag written as -token=T already carries its value, so the next argument is not taken.
    if (name.find('=') != std::string_view::npos) continue;
    for (auto flag : kValueFlags) {
      if (name == flag && i + 1 < args.size()) {
        out.flags.push_back(args[++i]);
        break;
      }
    }
  }
  return out;
}

}  // namespace

void Login(const std::vector<std::string>& args) {
  const LoginArgs split = SplitLoginArgs(args);
  std::string relay, token, transport, config;
  base::FlagSet fs("login", base::FlagSet::OnError::kExit);
  fs.StringVar(&relay, "relay", "", "relay URL, e.g. wss://relay.example.com");
  fs.StringVar(&token, "token", "", "the value the relay was started with (ZOLMER_TOKEN)");
  fs.StringVar(&transport, "transport", "ws", "wire: ws | tls | tcp");
  fs.StringVar(&config, "c", "", "config file path");
  (void)fs.Parse(split.flags);

  // A relay flag that is given but blank, as from an unset shell variable, stops here instead of
  // falling back to the positional relay.
  if (fs.IsSet("relay") && base::TrimSpace(relay).empty()) {
    base::LogLine(
        "zolmer login: --relay is blank \u2014 give the relay's address, e.g. --relay "
        "wss://your-relay");
    std::exit(2);
  }
  // When both are given, the flag wins over the positional relay.
  if (relay.empty() && !base::TrimSpace(split.relay).empty()) relay = split.relay;
  if (relay.empty()) {
    base::FatalLine(
        "zolmer login: need a relay, e.g. `zolmer login wss://relay.example.com -token <TOKEN>`");
  }
  if (token.empty()) token = base::Getenv("ZOLMER_TOKEN");
  if (token.empty()) {
    base::FatalLine(
        "zolmer login: need -token (the relay's ZOLMER_TOKEN). Generate one with `zolmer token`.");
  }
  auto path = ConfigPath(config);
  if (!path) base::FatalLine(path.error().message());
  relay = NormalizeRelay(relay, transport);
  // The existing config is loaded first and just three fields are replaced, so its other settings
  // are kept.
  Config c = LoadConfig(*path).config;
  c.relay = relay;
  c.token = token;
  c.transport = transport;
  if (auto saved = SaveConfig(*path, c); !saved) {
    base::FatalLine("zolmer login: " + saved.error().message());
  }
  base::WriteStdout("Logged in to " + relay + "\nSaved to " + *path +
                    "\n\nBring a service online:\n  zolmer up 3000\n");
}

void Logout(const std::vector<std::string>& args) {
  std::string config;
  base::FlagSet fs("logout", base::FlagSet::OnError::kExit);
  fs.StringVar(&config, "c", "", "config file path");
  (void)fs.Parse(args);
  auto path = ConfigPath(config);
  if (!path) base::FatalLine(path.error().message());
  // A file that is already gone counts as success, so logging out twice works.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    base::FatalLine("zolmer logout: " + base::PathError("remove", *path, errno).message());
  }
  base::WriteStdout("Logged out.\n");
}

}  // namespace zolmer::agent
