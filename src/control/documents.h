#pragma once
// The public documents for people and coding agents: the shell and PowerShell installers, the
// agent guide, the crawler index (text templates filled per request) and the automation API's
// OpenAPI document (built into the executable and served as it is).

#include <memory>
#include <string_view>

#include "base/error.h"
#include "control/pages.h"
#include "control/server.h"
#include "tmpl/template.h"

namespace zolmer::control {

// Parses the text templates "sh", "ps1", "skill" and "llms".
base::Result<std::unique_ptr<tmpl::Set>> ParseDocumentTemplates();
// The parsed text templates, parsed on the first call; a parse error ends the process. The route
// table calls it at start-up.
const tmpl::Set& DocumentTemplates();
// The OpenAPI document, byte for byte as in the source tree.
std::string_view OpenAPIDocument();

// The values of the installers: Base and Manifest (a platform key to its digest).
tmpl::Value InstallerValues(std::string_view base, const Checksums& manifest);
// The values of the agent guide: Base and MailDomain ("" without temporary mail).
tmpl::Value SkillValues(std::string_view base, std::string_view mail_domain);

// /install.sh, /install.ps1, /SKILL.md and /AGENTS.md, /llms.txt and /api/v1/openapi.json:
// always 200, with the content type and caching of each document.
void HandleInstallSh(Server& s, Response& w, const http::Request& r);
void HandleInstallPs1(Server& s, Response& w, const http::Request& r);
void HandleSkill(Server& s, Response& w, const http::Request& r);
void HandleLLMsTxt(Server& s, Response& w, const http::Request& r);
void APIOpenAPI(Server& s, Response& w, const http::Request& r);

}  // namespace zolmer::control
