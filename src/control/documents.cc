#include "control/documents.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "product/tempmail/service.h"

namespace zolmer::control {

namespace openapi {
// The OpenAPI document of this directory, embedded by the build as "openapi.json".
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace openapi

namespace {

// The template files and the names the handlers run them by.
struct DocumentFile {
  std::string_view file;
  std::string_view name;
};
constexpr DocumentFile kDocumentFiles[] = {
    {"install.sh", "sh"},
    {"install.ps1", "ps1"},
    {"skill.md", "skill"},
    {"llms.txt", "llms"},
};

struct Headers {
  std::string_view content_type;
  std::string_view cache_control;
  bool nosniff = false;
};

void SetHeaders(Response& w, const Headers& h) {
  w.header().Set("Content-Type", h.content_type);
  w.header().Set("Cache-Control", h.cache_control);
  if (h.nosniff) w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
}

// The length is known, so the answer is not chunked, and HEAD tells it as GET does.
void SetLength(Response& w) { w.header().Set("Content-Length", std::to_string(w.body().size())); }

void Fill(Response& w, const Headers& h, std::string_view name, const tmpl::Value& data) {
  SetHeaders(w, h);
  // The templates only insert values and look up map keys, so they cannot fail on any data; were
  // one to, what it wrote stays and the answer is still 200, its status being set already.
  (void)DocumentTemplates().Execute(name, data, w.mutable_body());
  SetLength(w);
}

}  // namespace

base::Result<std::unique_ptr<tmpl::Set>> ParseDocumentTemplates() {
  std::vector<tmpl::Source> sources;
  for (const DocumentFile& d : kDocumentFiles) {
    auto text = base::FindEmbedded(templates::EmbeddedFiles(), d.file);
    if (!text) return base::Fail("template: " + std::string(d.file) + " is not built in");
    sources.push_back(tmpl::Source{std::string(d.name), *text});
  }
  return tmpl::Set::Parse(tmpl::Mode::kText, {}, sources);
}

const tmpl::Set& DocumentTemplates() {
  static const std::unique_ptr<tmpl::Set> set = [] {
    auto parsed = ParseDocumentTemplates();
    if (!parsed) base::FatalLine("control: document templates: " + parsed.error().message());
    return std::move(*parsed);
  }();
  return *set;
}

std::string_view OpenAPIDocument() {
  static const std::string_view doc = [] {
    auto found = base::FindEmbedded(openapi::EmbeddedFiles(), "openapi.json");
    if (!found) base::FatalLine("control: the OpenAPI document is not built in");
    return *found;
  }();
  return doc;
}

tmpl::Value InstallerValues(std::string_view base, const Checksums& manifest) {
  tmpl::Map m;
  for (const auto& [platform, digest] : manifest) m.Set(platform, digest);
  return tmpl::Map{{"Base", std::string(base)}, {"Manifest", std::move(m)}};
}

tmpl::Value SkillValues(std::string_view base, std::string_view mail_domain) {
  return tmpl::Map{{"Base", std::string(base)}, {"MailDomain", std::string(mail_domain)}};
}

void HandleInstallSh(Server& s, Response& w, const http::Request&) {
  Fill(w, {"text/x-shellscript; charset=utf-8", "no-store"}, "sh",
       InstallerValues(s.base(), s.DLManifest()));
}

void HandleInstallPs1(Server& s, Response& w, const http::Request&) {
  Fill(w, {"text/plain; charset=utf-8", "no-store"}, "ps1",
       InstallerValues(s.base(), s.DLManifest()));
}

void HandleSkill(Server& s, Response& w, const http::Request&) {
  const auto& mail = s.temp_mail();
  Fill(w, {"text/markdown; charset=utf-8", "public, max-age=300", true}, "skill",
       SkillValues(s.base(), mail ? std::string_view(mail->domain) : ""));
}

void HandleLLMsTxt(Server& s, Response& w, const http::Request&) {
  Fill(w, {"text/plain; charset=utf-8", "public, max-age=300", true}, "llms",
       tmpl::Map{{"Base", s.base()}});
}

void APIOpenAPI(Server&, Response& w, const http::Request&) {
  SetHeaders(w, {"application/vnd.oai.openapi+json;version=3.1", "public, max-age=300"});
  w.Write(OpenAPIDocument());
  SetLength(w);
}

}  // namespace zolmer::control
