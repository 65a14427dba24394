/*
 * Installs the agent as a systemd user service. Service checks that the config names a relay,
 * finds the running executable and the user's config directory, writes a unit file there and asks
 * systemctl to load and start it. The helpers report failure to Service, which decides what ends
 * the command: a failure up to writing the unit is fatal, while a failed enable just prints the
 * command to run by hand.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/commands.h"
#include "agent/config.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/stdio.h"
#include "base/syserror.h"

// POSIX leaves this declaration to the program; Systemctl passes it on so that the child gets the
// same environment.
extern char** environ;

namespace zolmer::agent {
namespace {

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  // On Linux this link points at the running binary, so the unit gets its absolute path however
  // the command was started.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return base::Fail(base::Error::FromCode(ec, "readlink /proc/self/exe: " + base::CodeText(ec)));
  return p.string();
}

base::Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path acc;
  for (const auto& part : dir) {
    acc /= part;
    // Each prefix is created in turn: for /home/u/.config the calls cover /, /home, /home/u and
    // the whole path. EEXIST is expected for the parts already there.
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", acc.string(), errno));
    }
  }
  return {};
}

base::Result<void> WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  while (!text.empty()) {
    // write may take just part of the text, so the loop drops what was written and goes on with
    // the rest.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// Runs systemctl with the terminal as its output; true when it exits with status 0.
bool Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; trying again makes sure the child's exit status is still
  // collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Ordinary(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@:,=~").find(c) != std::string_view::npos;
}

}  // namespace

std::string SystemdQuote(const std::string& path) {
  bool ordinary = !path.empty();
  for (char c : path) ordinary = ordinary && Ordinary(c);
  if (ordinary) return path;
  // In a quoted word systemd still expands specifiers (%) and reads C escapes; the executable's
  // own path is not subject to variable expansion, so "$" stays as it is.
  std::string out = "\"";
  // For example, /opt/my app/50% becomes "/opt/my app/50%%" with the quotes, and a tab becomes
  // \x09, from its high half 0 and low half 9.
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string SystemdArgument(const std::string& arg) {
  // Unlike the executable, a later word has $NAME and ${NAME} expanded: "$$" is a plain "$".
  std::string out;
  // The doubling works on the quoted text. A dollar sign is not an ordinary character, so a word
  // holding one is already in quotes: /a$b becomes "/a$$b".
  for (char c : SystemdQuote(arg)) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

void Service(const std::vector<std::string>& args) {
  std::string config;
  base::FlagSet fs("service", base::FlagSet::OnError::kExit);
  fs.StringVar(&config, "c", "", "config file path");
  (void)fs.Parse(args);
  if (MustLoad(config).relay.empty()) {
    base::FatalLine(
        "zolmer service: connect first (e.g. `zolmer up 3000 --relay wss://your-relay --token "
        "<KEY>`), then run `zolmer service`");
  }
  auto exe = ExecutablePath();
  if (!exe) base::FatalLine("zolmer service: " + exe.error().message());

  std::filesystem::path base_dir;
  if (auto xdg = base::Getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
    base_dir = xdg;
  } else if (auto home = base::Getenv("HOME"); !home.empty()) {
    base_dir = std::filesystem::path(home) / ".config";
  } else {
    // Without either, a relative path would land the unit wherever the command was run.
    base::FatalLine("zolmer service: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  const auto dir = base_dir / "systemd" / "user";
  if (auto made = MkdirAll(dir, 0755); !made) {
    base::FatalLine("zolmer service: " + made.error().message());
  }
  // The unit runs `up` on the file that was checked here, not on the default one; systemd starts
  // it elsewhere, so the path is made absolute.
  std::string up = " up";
  if (!config.empty()) {
    up += " -c " + SystemdArgument(std::filesystem::absolute(config).lexically_normal().string());
  }
  const std::string unit_path = (dir / "zolmer.service").string();
  const std::string unit =
      "[Unit]\nDescription=zolmer tunnel\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\nExecStart=" +
      SystemdQuote(*exe) + up +
      "\nRestart=always\nRestartSec=3\n\n[Install]\nWantedBy=default.target\n";
  if (auto written = WriteFile(unit_path, unit, 0644); !written) {
    base::FatalLine("zolmer service: " + written.error().message());
  }
  base::WriteStdout("Wrote " + unit_path + "\n");

  // systemd keeps loaded units in memory, so it has to reload before a rewritten file takes
  // effect. The result is not used: the enable call below decides which message is printed.
  Systemctl({"--user", "daemon-reload"});
  if (!Systemctl({"--user", "enable", "--now", "zolmer.service"})) {
    base::WriteStdout(
        "\nEnable it yourself with:\n  systemctl --user enable --now zolmer.service\n");
    return;
  }
  base::WriteStdout(
      "\nzolmer now starts on login and keeps your routes online. Handy commands:\n"
      "  systemctl --user status zolmer     # is it running?\n"
      "  systemctl --user stop zolmer       # stop it\n"
      "  systemctl --user disable zolmer    # don't start on login\n"
      "Tip: run  loginctl enable-linger $USER  to keep it up even when you're logged out.\n");
}

}  // namespace zolmer::agent
