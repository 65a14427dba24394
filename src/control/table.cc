// The route table of the control plane: the base routes and the six groups.
#include <filesystem>

#include "control/routes.h"

namespace zolmer::control {

http::Handler Server::Handler() {
  auto routes = std::make_shared<Routes>();
  LoadPages();
  routes->Handle("/healthz", AllowMethods(
                                 [](Response& w, http::Request&) {
                                   w.header().Set("Content-Type", "text/plain; charset=utf-8");
                                   w.Write("ok");
                                 },
                                 {"GET", "HEAD"}));
  routes->HandleStream(
      "/assets/", [this](http::Request& r, http::ResponseWriter& w) { return HandleAssets(r, w); });
  std::error_code ec;
  if (!options_.dl_dir.empty() && std::filesystem::is_directory(options_.dl_dir, ec)) {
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
  auto plain = [this](void (Server::*h)(Response&, http::Request&)) -> PlainHandler {
    return [this, h](Response& w, http::Request& r) { (this->*h)(w, r); };
  };
  auto legal = [this](std::string page) -> PlainHandler {
    return [this, page](Response& w, http::Request& r) { Legal(w, r, page); };
  };
  routes.Handle("/register", AllowMethods(plain(&Server::HandleRegister), {"GET", "POST"}));
  routes.Handle("/login", AllowMethods(plain(&Server::HandleLogin), {"GET", "POST"}));
  routes.Handle("/reauth", AllowMethods(plain(&Server::HandleReauthenticate), {"GET", "POST"}));
  routes.Handle("/logout", AllowMethods(plain(&Server::HandleLogout), {"POST"}));
  routes.Handle("/download", AllowMethods(plain(&Server::HandleDownload), {"GET", "HEAD"}));
  routes.Handle("/terms", AllowMethods(legal("terms"), {"GET", "HEAD"}));
  routes.Handle("/privacy", AllowMethods(legal("privacy"), {"GET", "HEAD"}));
  routes.Handle("/firewall-friendly", AllowMethods(legal("network"), {"GET", "HEAD"}));
  routes.Handle("/", AllowMethods(plain(&Server::HandleRoot), {"GET", "HEAD"}));
}

// The groups below get their rows with the pages they serve.
void Server::RegisterOperatorRoutes(Routes&) {}
void Server::RegisterTunnelRoutes(Routes&) {}
void Server::RegisterTemporaryMailRoutes(Routes&) {}
void Server::RegisterWorkspaceRoutes(Routes&) {}

}  // namespace zolmer::control
