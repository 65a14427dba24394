/*
 * Chooses a command by the first argument and returns its exit code. Main first prepares the
 * process, with signal handling, adopted environment variables and the version, because the
 * commands run inside it and share that state. It then tries a route, the command table, and the
 * version and help words, in that order. Small adapters give commands with other return types the
 * one signature the table needs.
 */
#include "cmd/zolmer/dispatch.h"

#include <csignal>
#include <utility>

#include "agent/commands.h"
#include "agent/names.h"
#include "agent/version.h"
#include "base/env.h"
#include "base/hostport.h"
#include "base/quote.h"
#include "base/stdio.h"
#include "base/strconv.h"
#include "billingops/billingops.h"
#include "cloud/cloud.h"
#include "cloud/separated.h"
#include "cmd/zolmer/healthcheck.h"
#include "cmd/zolmer/usage.h"
#include "keygen/keygen.h"
#include "mailedge/edge.h"
#include "mcp/server.h"
#include "migrate/migrate.h"
#include "observability/build_version.h"
#include "privacyops/privacyops.h"
#include "realityconf/realityconf.h"
#include "relay/command.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zolmer::cmd {
namespace {

constexpr std::string_view kVersion = ZOLMER_VERSION;
constexpr std::string_view kCommit = ZOLMER_COMMIT;
constexpr std::string_view kBuildDate = ZOLMER_BUILD_DATE;

using Args = std::vector<std::string>;

int PrintToken(const Args&) {
  auto token = agent::NewToken();
  if (!token) {
    base::WriteStderr("zolmer token: " + token.error().message() + "\n");
    return 1;
  }
  const std::string& t = *token;
  // The token stands alone on the first line, ahead of the instructions that repeat it.
  base::WriteStdout(t +
                    "\n\nUse it in two places:\n  on the relay (once):   set  ZOLMER_TOKEN=" + t +
                    "\n  on each machine:       zolmer login wss://your-relay -token " + t + "\n");
  return 0;
}

int MailEdge(const Args& args) {
  auto served = mailedge::Main(args);
  if (served) return 0;
  base::WriteStderr("zolmer mail-edge: " + served.error().message() + "\n");
  return 1;
}

int Mcp(const Args& args) {
  auto served = mcp::Main(args);
  if (served) return 0;
  base::WriteStderr("zolmer mcp: " + served.error().message() + "\n");
  return 1;
}

struct Command {
  std::string_view word;
  int (*run)(const Args& args);
};

// A command that reports nothing back: returning means success.
template <void (*F)(const Args&)>
int Returns(const Args& args) {
  F(args);
  return 0;
}

// The commands this executable carries, by their first argument.
constexpr Command kCommands[] = {
    {"up", Returns<agent::Up>},
    {"tcp", Returns<agent::Tcp>},
    {"udp", Returns<agent::Udp>},
    {"agent", Returns<agent::Main>},
    {"login", Returns<agent::Login>},
    {"logout", Returns<agent::Logout>},
    {"status", Returns<agent::Status>},
    {"service", Returns<agent::Service>},
    {"token", PrintToken},
    {"keygen", keygen::Main},
    {"realityconf", realityconf::Main},
    {"healthcheck", Healthcheck},
    {"relay", relay::Main},
    {"migrate", migrate::Main},
    {"billing-reconcile", billingops::Main},
    {"privacy-ledger", privacyops::Main},
    {"cloud", cloud::Main},
    {"control", cloud::ControlMain},
    {"relay-cloud", cloud::RelayMain},
    {"mail-edge", MailEdge},
    {"mcp", Mcp},
};

// Matches the whole word and its case. The result points into the static table, so it stays valid;
// null means that there is no such command.
const Command* Find(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

void AdoptLegacyEnv() {
  constexpr std::string_view kLegacy = "WOBAL_";
  // Collected first and set afterwards, because setting a variable may move the environment array
  // while the loop is still walking it.
  std::vector<std::pair<std::string, std::string>> adopt;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (!name.starts_with(kLegacy)) continue;
    // The entry is split at its first '=', so WOBAL_X=a=b becomes ZOLMER_X with the value a=b.
    adopt.emplace_back("ZOLMER_" + std::string(name.substr(kLegacy.size())),
                       std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : adopt) {
    // A variable already present under the new name wins over the old one.
    if (!base::LookupEnv(name)) base::Setenv(name, value);
  }
}

// Accepts forms such as "3000", "web=3000" and "localhost:3000". A leading dash is ruled out
// first, so flags and negative numbers are not taken for routes.
bool LooksLikeRoute(std::string_view arg) {
  if (arg.empty() || arg.starts_with("-")) return false;
  return base::Atoi(arg).has_value() || arg.find('=') != std::string_view::npos ||
         base::SplitHostPort(arg).has_value();
}

int Main(const Args& args) {
  // A write to a peer that went away must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Has to run before any command, so that they find the adopted names in the environment.
  AdoptLegacyEnv();
  if (args.empty()) {
    base::WriteStderr(UsageText());
    return 2;
  }
  agent::SetVersion(kVersion);
  observability::SetBuildVersion(kVersion);

  const std::string& first = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (LooksLikeRoute(first)) {
    // "up" receives all the arguments, since the first one is itself a route; a named command gets
    // only what follows its name.
    if (const Command* up = Find("up")) return up->run(args);
  }
  if (const Command* c = Find(first)) return c->run(rest);
  if (first == "-v" || first == "version" || first == "--version") {
    base::WriteStdout("zolmer " + std::string(kVersion) + " (" + std::string(kCommit) + ", built " +
                      std::string(kBuildDate) + ")\n");
    return 0;
  }
  if (first == "-h" || first == "help" || first == "--help") {
    // Help that was asked for returns 0, whereas the same text after a missing or unknown command
    // returns 2.
    base::WriteStderr(UsageText());
    return 0;
  }
  base::WriteStderr("zolmer: unknown command " + base::Quote(first) + "\n\n");
  base::WriteStderr(UsageText());
  return 2;
}

}  // namespace zolmer::cmd
