/*
 * Locates Chromium, node and the script directory, then runs one browser script under node with
 * those paths. RunBrowserFlow does not look at `missing`, so a caller checks it first.
 */
#include "support/browser.h"

#include <cstdlib>

#include "net/testing.h"

namespace zolmer::testing {

namespace fs = std::filesystem;

std::string FindOnPath(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string found = net::FindProgram(std::string(name));
    if (!found.empty()) return found;
  }
  return "";
}

BrowserTools FindBrowserTools() {
  BrowserTools t;
  t.chromium = FindOnPath({"chromium", "chromium-browser"});
  t.node = FindOnPath({"node"});
  t.scripts = ZOLMER_BROWSER_SCRIPTS;
  // The first gap wins: with both chromium and node absent, the message names only chromium.
  if (t.chromium.empty()) {
    t.missing = "no chromium on PATH (./dev installs it)";
  } else if (t.node.empty()) {
    t.missing = "no node on PATH (./dev installs nodejs)";
  } else if (!fs::exists(t.scripts / "node_modules" / "playwright-core")) {
    t.missing = "playwright-core is not installed under " + t.scripts.string() +
                " (./dev test runs npm ci)";
  }
  return t;
}

RunResult RunBrowserFlow(const BrowserTools& tools, const BrowserFlow& flow) {
  std::error_code ec;
  // A directory that does not exist yet is no error here, so a first run works too.
  fs::remove_all(flow.shots, ec);
  fs::create_directories(flow.shots, ec);
  // Node resolves playwright-core and the harness from the script's own directory.
  ProcessOptions o;
  o.program = tools.node;
  o.args = {(tools.scripts / flow.script).string()};
  o.args.insert(o.args.end(), flow.args.begin(), flow.args.end());
  o.env = flow.env;
  // Set after flow.env is copied in, so these two values replace entries of the same name there.
  o.env["ZOLMER_CHROMIUM"] = tools.chromium;
  o.env["ZOLMER_SHOTS"] = flow.shots.string();
  return Run(o, std::chrono::minutes(4));
}

}  // namespace zolmer::testing
