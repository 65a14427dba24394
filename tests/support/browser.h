#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace zolmer::testing {

// The first executable of one of these names on PATH, or "".
std::string FindOnPath(std::initializer_list<std::string_view> names);

// What a browser flow needs, as ./dev installs it: Chromium and node on PATH, playwright-core
// under tests/browser. A missing tool is a failure of the flow, never a skip.
struct BrowserTools {
  std::string chromium;
  std::string node;
  std::filesystem::path scripts;  // tests/browser
  std::string missing;            // what is not installed and how to get it, or ""
};
BrowserTools FindBrowserTools();

// One run of a script under tests/browser.
struct BrowserFlow {
  std::string script;             // file name under tests/browser
  std::vector<std::string> args;  // after the script's name
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path shots;  // emptied before the run, passed as ZOLMER_SHOTS
};

// Runs `node <script> <args>` in tests/browser with ZOLMER_CHROMIUM and ZOLMER_SHOTS in its
// environment, for at most four minutes. The script's own verdict line is the caller's to check.
RunResult RunBrowserFlow(const BrowserTools& tools, const BrowserFlow& flow);

}  // namespace zolmer::testing
