#pragma once
// The console's page set and the pieces of the public pages that need no server: the template
// set compiled into the executable, the static assets, the return path after re-authentication
// and the download checksums.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/embedded.h"
#include "http/file_server.h"
#include "tmpl/template.h"

namespace zolmer::control {

namespace templates {
// The files of src/control/templates, by file name.
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace templates
namespace assets {
// The files of src/control/assets ("fonts/jbm-400.woff2", "shot-overview.jpg", ...).
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace assets

// The page set, parsed on first use with the page functions on the system clock. The texts are
// fixed at build time, so a parse failure is a build defect: it ends the process with the error.
const tmpl::Set& PageTemplates();
// The same parse, for tests and start-up checks.
base::Result<std::unique_ptr<tmpl::Set>> ParsePageTemplates(tmpl::FuncMap funcs);

// The embedded assets as a file tree.
std::shared_ptr<const http::FileTree> AssetTree();

// The local path to return to after re-authentication: the candidate when it is a path on this
// host ("/keys", "/audit?page=2"), rebuilt from its escaped form and without a fragment; anything
// else ("", "//evil.example", "https://...", "/\evil.example") gives "/settings".
std::string SafeNext(std::string_view candidate);

// File name to lower-case checksum, from a "checksums.txt" of sha256sum lines ("HASH  NAME" or
// "HASH *NAME"); other lines are skipped, and a missing or unreadable file gives an empty table.
using Checksums = std::map<std::string, std::string>;
Checksums LoadChecksums(const std::string& path);
// The installers' platform table: for "zolmer_linux_amd64" the key "linux_amd64", for
// "zolmer_windows_amd64.exe" "windows_amd64"; names with neither the prefix nor ".exe" are left
// out.
Checksums DLManifest(const Checksums& sums);

// The /assets/ subtree: the embedded assets after the prefix, every answer (a 404 too) marked
// cacheable for a week.
http::Handler AssetsHandler();
// The /dl/ subtree over the download directory: "/dl/NAME" serves the file; "/dl/PIN/NAME" only
// when sums holds NAME with exactly that checksum, else 404 "not found (build may be mid-deploy
// — retry)". Answers are never cached.
http::Handler DownloadsHandler(std::string dir, Checksums sums);
// Runs h with its answer streamed under a time limit counted from the call: once it passes, the
// write in progress (or the next one) fails and the connection is closed, so a client that
// reads slowly cannot hold a download open for ever.
http::Handler StreamWithin(base::Duration limit, http::Handler h);

}  // namespace zolmer::control
