// The route table of the control plane: the base routes and the six groups.
#include <filesystem>

#include "control/documents.h"
#include "control/routes.h"

namespace zolmer::control {

// Builds the table once and passes it to Serve. The handlers registered here hold a bare pointer
// to this server, so the server must outlive the returned handler.
http::Handler Server::Handler() {
  auto routes = std::make_shared<Routes>();
  LoadPages();
  // Answers with a fixed text and touches no server state, so the route is declared as waiting for
  // nothing.
  routes->Handle("/healthz",
                 AllowMethods(
                     [](Response& w, http::Request&) {
                       w.header().Set("Content-Type", "text/plain; charset=utf-8");
                       w.Write("ok");
                     },
                     {"GET", "HEAD"}),
                 Waits::kNothing);
  routes->HandleStream(
      "/assets/", [this](http::Request& r, http::ResponseWriter& w) { return HandleAssets(r, w); });
  // With an error code the directory test returns false instead of throwing, so a missing or
  // unreadable directory merely leaves "/dl/" unregistered and start-up goes on.
  std::error_code ec;
  if (!options_.dl_dir.empty() && std::filesystem::is_directory(options_.dl_dir, ec)) {
    // Both members are filled before the route that serves downloads is added.
    dl_dir_ = options_.dl_dir;
    dl_sums_ = LoadChecksums((std::filesystem::path(dl_dir_) / "checksums.txt").string());
    routes->HandleStream(
        "/dl/", AllowMethodsStream(
                    [this](http::Request& r, http::ResponseWriter& w) { return HandleDL(r, w); },
                    {"GET", "HEAD"}));
  }
  RegisterPublicRoutes(*routes);
  RegisterOperatorRoutes(*routes);
  RegisterTunnelRoutes(*routes);
  RegisterTemporaryMailRoutes(*routes);
  RegisterMailBridgeRoutes(*routes);
  RegisterWorkspaceRoutes(*routes);
  RegisterAutomationRoutes(*routes);
  return Serve(std::move(routes));
}

void Server::RegisterPublicRoutes(Routes& routes) {
  // Adapts a member function to a PlainHandler. The inner lambda copies h, because a reference to
  // the parameter would dangle once plain has returned.
  auto plain = [this](void (Server::*h)(Response&, http::Request&)) -> PlainHandler {
    return [this, h](Response& w, http::Request& r) { (this->*h)(w, r); };
  };
  // Ties one page name to the shared Legal handler; each route keeps its own copy of the name.
  auto legal = [this](std::string page) -> PlainHandler {
    return [this, page](Response& w, http::Request& r) { Legal(w, r, page); };
  };
  routes.Handle("/register", AllowMethods(plain(&Server::HandleRegister), {"GET", "POST"}));
  routes.Handle("/login", AllowMethods(plain(&Server::HandleLogin), {"GET", "POST"}));
  routes.Handle("/reauth", AllowMethods(plain(&Server::HandleReauthenticate), {"GET", "POST"}));
  // POST only, so following a plain link or a browser's prefetch does not log anyone out.
  routes.Handle("/logout", AllowMethods(plain(&Server::HandleLogout), {"POST"}));
  // The counterpart of plain for free functions, which receive the server as an argument and the
  // request as const.
  auto doc = [this](void (*h)(Server&, Response&, const http::Request&)) -> PlainHandler {
    return [this, h](Response& w, http::Request& r) { h(*this, w, r); };
  };
  (void)DocumentTemplates();  // parsed now: a template that does not parse stops start-up
  // Both this path and the next run the same handler, so a change to it shows under both names.
  routes.Handle("/SKILL.md", AllowMethods(doc(&HandleSkill), {"GET", "HEAD"}));
  routes.Handle("/AGENTS.md", AllowMethods(doc(&HandleSkill), {"GET", "HEAD"}));
  routes.Handle("/llms.txt", AllowMethods(doc(&HandleLLMsTxt), {"GET", "HEAD"}));
  routes.Handle("/install.sh", AllowMethods(doc(&HandleInstallSh), {"GET", "HEAD"}));
  routes.Handle("/install.ps1", AllowMethods(doc(&HandleInstallPs1), {"GET", "HEAD"}));
  routes.Handle("/download", AllowMethods(plain(&Server::HandleDownload), {"GET", "HEAD"}));
  routes.Handle("/terms", AllowMethods(legal("terms"), {"GET", "HEAD"}));
  routes.Handle("/privacy", AllowMethods(legal("privacy"), {"GET", "HEAD"}));
  // The page name differs from the path here: Legal gets "network".
  routes.Handle("/firewall-friendly", AllowMethods(legal("network"), {"GET", "HEAD"}));
  RegisterInviteRoutes(routes);
  RegisterOrganizationSSOPublicRoutes(routes);
  RegisterPrivacyJobRoutes(routes);
  // The landing page, the overview and the 404 page read the session, the workspace and the
  // relay's live view.
  routes.Handle("/", AllowMethods(plain(&Server::HandleRoot), {"GET", "HEAD"}),
                Waits::kMemoryState);
  RegisterRecoveryRoutes(routes);
}

// The groups below get their rows with the pages they serve.
void Server::RegisterOperatorRoutes(Routes& routes) { RegisterBreakGlassRoutes(routes); }
void Server::RegisterTunnelRoutes(Routes& routes) { RegisterTunnelPageRoutes(routes); }
void Server::RegisterTemporaryMailRoutes(Routes& routes) {
  RegisterMailPageRoutes(routes);
  RegisterMailboxAPIRoutes(routes);
}
// Handler calls only this group, so a further set of workspace routes has to be added here to be
// registered with the others.
void Server::RegisterWorkspaceRoutes(Routes& routes) {
  RegisterTeamRoutes(routes);
  RegisterEdgeRoutes(routes);
  RegisterBillingRoutes(routes);
  RegisterSettingsRoutes(routes);
  RegisterOrganizationSSOSettingsRoutes(routes);
  RegisterMFAMaintenanceRoutes(routes);
  RegisterExportRoutes(routes);
}

}  // namespace zolmer::control
