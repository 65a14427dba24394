/*
 * Prints the saved configuration as one report, or a hint on how to start while no relay is saved;
 * it dials nothing, so the report says nothing about a live link.
 */
#include <fmt/format.h>

#include "agent/commands.h"
#include "agent/config.h"
#include "base/flags.h"
#include "base/stdio.h"

namespace zolmer::agent {

// Shows the first 8 and last 4 characters. That needs more than 12: at 12 or fewer the two parts
// would cover the whole token, so four dots stand in, whatever its length.
std::string MaskToken(const std::string& token) {
  if (token.empty()) return "(none)";
  if (token.size() > 12) return token.substr(0, 8) + "\u2026" + token.substr(token.size() - 4);
  return "\u2022\u2022\u2022\u2022";
}

void Status(const std::vector<std::string>& args) {
  std::string config;
  base::FlagSet fs("status", base::FlagSet::OnError::kExit);
  fs.StringVar(&config, "c", "", "config file path");
  (void)fs.Parse(args);
  const Config c = MustLoad(config);
  const std::string path = ConfigPath(config).value_or("");
  if (c.relay.empty()) {
    base::WriteStdout(
        "Not connected yet.\nGet started:  zolmer up 3000 --relay wss://your-relay --token "
        "<KEY>\nConfig:       " +
        path + "\n");
    return;
  }
  // An unset transport shows as ws, the default that Up and RawPort fall back to.
  std::string out = "Relay:  " + c.relay + "\nKey:    " + MaskToken(c.token) +
                    "\nWire:   " + (c.transport.empty() ? std::string("ws") : c.transport) + "\n";
  if (c.routes.empty()) {
    out += "Routes: none saved \u2014 run `zolmer up 3000` to expose one\n";
  } else {
    out += "Routes:\n";
    for (const auto& [name, target] : c.routes)
      out += fmt::format("  {:<16} -> {}\n", name, target);
  }
  out += "Config: " + path + "\n";
  base::WriteStdout(out);
}

}  // namespace zolmer::agent
