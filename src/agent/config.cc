/*
 * Finds, reads and writes the client's saved JSON configuration. ConfigPath settles the location,
 * LoadConfig returns the fields it could decode together with an error, and SaveConfig runs that
 * same loader on an existing file before replacing it. MustLoad joins the first two for callers
 * that carry on with whatever was readable. Nothing is kept between calls, so a change to the
 * environment or the file takes effect at the next one.
 */
#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zolmer::agent {
namespace {

namespace fs = std::filesystem;

// stat follows links, so a link whose target is gone counts as absent, as does a path that may not
// be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> UserConfigDir() {
  std::string dir = base::Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = base::Getenv("HOME");
    if (dir.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir += "/.config";
  }
  return dir;
}

// Failures carry the errno, which LoadConfig needs to tell a missing file from an unreadable one.
// A directory can be opened this way but fails at the first read.
base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Result<void> MkdirAll(const std::string& dir) {
  // A bare file name such as "c.json" has an empty parent path: the current directory, with
  // nothing to create.
  if (dir.empty()) return {};
  // Create each missing level with mode 0700 (the umask may narrow it further).
  fs::path p(dir);
  fs::path acc;
  // For "/a/b" the parts are "/", "a" and "b", so acc becomes "/", "/a" and then "/a/b".
  for (const auto& part : p) {
    acc /= part;
    struct stat st;
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("mkdir", acc.string(), ENOTDIR));
      continue;
    }
    // EEXIST is accepted because another process may create the level between the stat and this
    // call.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", acc.string(), errno));
    }
  }
  return {};
}

// A parse error without the text of the token the parser stopped in: that text can be the
// saved token itself (a file cut short inside it, a line break pasted into it), and the error is
// logged and shown.
base::Error WithoutLexeme(const base::Error& error) {
  const std::string& message = error.message();
  // The marker has to match the parser's wording; a message without it is passed on whole.
  const auto cut = message.find("; last read: ");
  if (cut == std::string::npos) return error;
  return base::Error::New(message.substr(0, cut));
}

}  // namespace

base::Result<std::string> ConfigPath(std::string_view explicit_path) {
  // An explicit path is taken as it is: it need not exist, and the legacy file is not considered.
  if (!explicit_path.empty()) return std::string(explicit_path);
  auto dir = UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  std::string current = *dir + "/zolmer/config.json";
  // With neither file present the current path is returned, so a first save creates the new
  // location.
  if (!Exists(current)) {
    std::string legacy = *dir + "/wobal/config.json";
    if (Exists(legacy)) return legacy;
  }
  return current;
}

std::string EncodeConfig(const Config& c) {
  // The ordered object keeps the keys in the order of insertion and the maps iterate sorted, so
  // equal Configs encode to equal bytes.
  base::OrderedJson j = base::OrderedJson::object();
  if (!c.relay.empty()) j["relay"] = c.relay;
  if (!c.transport.empty()) j["transport"] = c.transport;
  if (!c.token.empty()) j["token"] = c.token;
  auto map = [](const std::map<std::string, std::string>& m) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  if (!c.routes.empty()) j["routes"] = map(c.routes);
  if (!c.autonames.empty()) j["autonames"] = map(c.autonames);
  return base::JsonEncodeIndent(j, 2) + "\n";
}

Loaded LoadConfig(const std::string& path) {
  Loaded out;
  auto data = ReadFile(path);
  if (!data) {
    // Other read errors must be reported: without one, SaveConfig would take the file for a valid
    // empty configuration and replace it.
    if (data.error().code() != std::errc::no_such_file_or_directory) out.error = data.error();
    return out;
  }
  auto parsed = base::JsonParse(*data);
  if (!parsed) {
    out.error = WithoutLexeme(parsed.error());
    return out;
  }
  if (!parsed->is_object()) {
    out.error = base::JsonNotObject(*parsed, "Config");
    return out;
  }
  base::JsonFields f(*parsed, "Config");
  // A field of the wrong type does not stop the others: with "token": 5 the relay and routes still
  // load, the token stays empty and the error is set. Unknown keys are ignored.
  f.String("relay", out.config.relay);
  f.String("transport", out.config.transport);
  f.String("token", out.config.token);
  f.StringMap("routes", out.config.routes);
  f.StringMap("autonames", out.config.autonames);
  if (f.error()) out.error = *f.error();
  return out;
}

base::Result<void> SaveConfig(const std::string& path, const Config& config) {
  const fs::path target(path);
  const std::string dir = target.parent_path().string();
  if (auto made = MkdirAll(dir); !made) return made;

  mode_t mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Replacing a file we cannot read back would lose whatever it held; a blank one holds nothing.
    Loaded existing = LoadConfig(path);
    // The raw text is needed because the loader reports an empty file as an error too. If this
    // read fails, the file does not count as blank and the save is refused.
    auto raw = ReadFile(path);
    const bool blank = raw && base::TrimSpace(*raw).empty();
    if (existing.error && !blank) {
      return base::Fail(base::Error::Wrap("refusing to overwrite unreadable config " + path + ": " +
                                              existing.error->message() +
                                              " \u2014 repair or remove it",
                                          *existing.error));
    }
    mode = st.st_mode & 07777;
    // Clearing bits can only narrow the mode: 0640 becomes 0600 and 0400 stays 0400. What counts
    // is the token in the Config being saved, not the one in the old file.
    if (!config.token.empty()) mode &= ~static_cast<mode_t>(077);
  }

  return base::WriteFileAtomic(path, EncodeConfig(config), mode);
}

Config MustLoad(std::string_view explicit_path) {
  auto path = ConfigPath(explicit_path);
  // Without a location there is nothing to name in a log line, so the empty Config is returned
  // silently.
  if (!path) return {};
  Loaded loaded = LoadConfig(*path);
  if (loaded.error) {
    base::Logf("zolmer: ignoring unreadable config {}: {}", *path, loaded.error->message());
  }
  return loaded.config;
}

std::vector<proto::Route> ConfigRoutes(const Config& config) {
  std::vector<proto::Route> out;
  out.reserve(config.routes.size());
  // The map iterates by key, which yields the order by name.
  for (const auto& [name, target] : config.routes) out.push_back({name, target});
  return out;
}

}  // namespace zolmer::agent
