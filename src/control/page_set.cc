#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "control/pages.h"

namespace zolmer::control {

base::Result<std::unique_ptr<tmpl::Set>> ParsePageTemplates(tmpl::FuncMap funcs) {
  std::vector<tmpl::Source> sources;
  for (const base::EmbeddedFile& f : templates::EmbeddedFiles()) {
    if (!f.name.ends_with(".html")) continue;
    sources.push_back(tmpl::Source{std::string(f.name), f.data});
  }
  return tmpl::Set::Parse(tmpl::Mode::kHTML, std::move(funcs), sources);
}

std::shared_ptr<const http::FileTree> AssetTree() {
  static const std::shared_ptr<const http::FileTree> tree =
      http::EmbeddedTree(assets::EmbeddedFiles());
  return tree;
}

std::string SafeNext(std::string_view candidate) {
  static constexpr std::string_view kFallback = "/settings";
  if (candidate.empty() || candidate[0] != '/' || candidate.starts_with("//")) {
    return std::string(kFallback);
  }
  auto u = base::ParseURL(candidate);
  if (!u || !u->scheme.empty() || !u->host.empty() || u->has_user) return std::string(kFallback);
  // The escaped path, never the decoded one: "/%2F/x" decodes to "//x", and a backslash or a tab
  // that a browser would read as a slash or drop stays percent-encoded.
  std::string out = u->EscapedPath();
  if (!u->raw_query.empty() || u->force_query) {
    out += '?';
    out += u->raw_query;
  }
  if (out.empty() || out[0] != '/' || out.starts_with("//") || out.starts_with("/\\")) {
    return std::string(kFallback);
  }
  return out;
}

Checksums LoadChecksums(const std::string& path) {
  Checksums sums;
  std::ifstream in(path, std::ios::binary);
  if (!in) return sums;
  std::string line;
  // A checksum file is a few hundred bytes; lines past this many are not a checksum file.
  constexpr int kMaxLines = 10000;
  for (int n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string w; words >> w;) fields.push_back(std::move(w));
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.front() == '*') name.remove_prefix(1);
    if (name.empty()) continue;
    sums[std::string(name)] = base::ToLowerASCII(fields[0]);
  }
  return sums;
}

namespace {

// A SHA-256 digest as the checksum file holds it after loading: 64 lower-case hex digits.
bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Checksums DLManifest(const Checksums& sums) {
  Checksums out;
  for (const auto& [name, sum] : sums) {
    // The digests end up inside the installers' text: anything else is left out.
    if (!IsDigest(sum)) continue;
    const bool prefixed = name.starts_with("zolmer_");
    const bool exe = name.ends_with(".exe");
    if (!prefixed && !exe) continue;
    std::string_view key = name;
    if (prefixed) key.remove_prefix(7);
    if (exe && key.ends_with(".exe")) key.remove_suffix(4);
    out[std::string(key)] = sum;
  }
  return out;
}

}  // namespace zolmer::control
