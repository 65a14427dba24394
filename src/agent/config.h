#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/messages.h"

namespace zolmer::agent {

// Config is the client's saved state between runs: one JSON object in the per-user configuration
// directory, every key omitted when empty.
struct Config {
  std::string relay;      // as normalised by NormalizeRelay
  std::string transport;  // "ws", "tls" or "tcp"
  std::string token;      // the relay's shared token or a workspace API key, unchanged
  std::map<std::string, std::string> routes;     // route name to target ("host:port")
  std::map<std::string, std::string> autonames;  // remembered generated names: key to route name

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration file's location: `explicit_path` when given, else "zolmer/config.json" in the
// per-user configuration directory ($XDG_CONFIG_HOME, else $HOME/.config). While only the legacy
// file "wobal/config.json" beside it exists, that file is the location for reading and writing.
base::Result<std::string> ConfigPath(std::string_view explicit_path);

// Reads the file. A missing file is an empty Config and no error; a file that does not decode
// gives the fields that decoded and the error.
struct Loaded {
  Config config;
  std::optional<base::Error> error;
};
Loaded LoadConfig(const std::string& path);

// Writes the file atomically (a temporary file in the same directory, then a rename), indented by
// two blanks with a final newline, mode 0600 in a directory created with mode 0700. An existing
// file keeps its mode, except that group and other bits are removed when the file holds a token.
// A symbolic link is written through: the file it points to is replaced and the link stays. An
// existing file that is unreadable or invalid (and not blank) is never replaced: that is an error
// naming the file and saying to repair or remove it.
base::Result<void> SaveConfig(const std::string& path, const Config& config);

// The Config the commands work with: empty when the location cannot be determined; when the file
// does not load, the fields that were read, after the log line
// "zolmer: ignoring unreadable config <path>: <error>".
Config MustLoad(std::string_view explicit_path);

// The saved routes as Route records (name and target only), sorted by name.
std::vector<proto::Route> ConfigRoutes(const Config& config);

// The file's text for a Config (exposed for tests of byte stability).
std::string EncodeConfig(const Config& config);

}  // namespace zolmer::agent
