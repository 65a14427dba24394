#include "realityconf/realityconf.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/hostport.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/stdio.h"
#include "base/strconv.h"

namespace zolmer::realityconf {
namespace {

// The public site whose TLS handshake the REALITY listener borrows by default.
constexpr std::string_view kBorrowedSite = "www.microsoft.com";

struct Options {
  std::string privkey, pubkey, shortid, server, sni, dest, control, out;
  std::int64_t port = 0, socks = 0;
};

base::Json ServerConfig(const Options& o, const HostPortNum& dest, const HostPortNum& control,
                        const std::string& uuid) {
  using base::Json;
  Json reality = {{"enabled", true},
                  {"handshake", {{"server", dest.host}, {"server_port", dest.port}}},
                  {"private_key", o.privkey},
                  {"short_id", Json::array({o.shortid})}};
  Json inbound = {{"listen", "0.0.0.0"},
                  {"listen_port", o.port},
                  {"tag", "agents"},
                  {"type", "vless"},
                  {"tls", {{"enabled", true}, {"reality", reality}, {"server_name", o.sni}}},
                  {"users", Json::array({{{"flow", "xtls-rprx-vision"}, {"uuid", uuid}}})}};
  return {
      {"_note", "agents connect to " + o.server + ":" + std::to_string(o.port) +
                    "; pipe forwards their stream to relay control " + control.host + ":" +
                    std::to_string(control.port)},
      {"inbounds", Json::array({inbound})},
      {"log", {{"level", "warn"}}},
      {"outbounds", Json::array({{{"tag", "direct"}, {"type", "direct"}}})},
      {"route",
       {{"rules", Json::array({{{"inbound", Json::array({"agents"})}, {"outbound", "direct"}}})}}}};
}

base::Json ClientConfig(const Options& o, const std::string& uuid) {
  using base::Json;
  Json tls = {{"enabled", true},
              {"reality", {{"enabled", true}, {"public_key", o.pubkey}, {"short_id", o.shortid}}},
              {"server_name", o.sni},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
  Json outbound = {{"flow", "xtls-rprx-vision"},
                   {"server", o.server},
                   {"server_port", o.port},
                   {"tag", "relay"},
                   {"type", "vless"},
                   {"uuid", uuid},
                   {"tls", tls}};
  return {{"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                     {"listen_port", o.socks},
                                     {"tag", "socks"},
                                     {"type", "mixed"}}})},
          {"log", {{"level", "warn"}}},
          {"outbounds", Json::array({outbound})}};
}

// Writes one configuration file, which holds a private key: mode 0600 whatever an earlier file's
// mode was, replaced whole through a temporary file so no reader sees half of it.
void Write(const std::string& path, const base::Json& config) {
  if (auto w = base::WriteFileAtomic(path, base::JsonEncodeIndent(config, 2) + "\n", 0600); !w) {
    base::FatalLine("write " + path + ": " + w.error().message());
  }
  base::WriteStdout("wrote " + path + "\n");
}

// Whether a port number is one a listener binds or a client dials.
bool ValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::string Join(const std::string& dir, const char* file) {
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

}  // namespace

base::Result<HostPortNum> SplitHostPort(std::string_view text, std::int64_t default_port) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return HostPortNum{std::string(text), default_port};
  auto port = base::Atoi(hp->port);
  if (!port) return base::Fail(port.error());
  // The number goes into a configuration file as a port to dial; one out of range would only
  // fail later, when sing-box reads the file.
  if (!ValidPort(*port)) return base::Fail("port " + hp->port + " out of range");
  return HostPortNum{hp->host, *port};
}

base::Result<std::string> UUIDv4() {
  auto b = base::RandomBytes(16);
  if (!b) return base::Fail(b.error());
  std::string& u = *b;
  u[6] = static_cast<char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(u);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

int Main(const std::vector<std::string>& args) {
  Options o;
  base::FlagSet fs("realityconf", base::FlagSet::OnError::kExit);
  fs.StringVar(&o.privkey, "privkey", "",
               "REALITY server private key (from keygen) \u2014 server side");
  fs.StringVar(&o.pubkey, "pubkey", "", "REALITY public key (from keygen) \u2014 client side");
  fs.StringVar(&o.shortid, "shortid", "", "REALITY shortId (from keygen)");
  fs.StringVar(&o.server, "server", "", "relay public host clients dial, e.g. relay.example.com");
  fs.IntVar(&o.port, "port", 443, "public REALITY port");
  fs.StringVar(&o.sni, "sni", std::string(kBorrowedSite),
               "borrowed site name (must be a real, reachable allow-listed site)");
  fs.StringVar(&o.dest, "dest", std::string(kBorrowedSite) + ":443",
               "REALITY handshake target: the real site to borrow");
  fs.StringVar(&o.control, "control", "127.0.0.1:7000",
               "relay control address on the VPS the pipe forwards to");
  fs.IntVar(&o.socks, "socks", 1080, "local SOCKS port the client exposes for the agent");
  fs.StringVar(&o.out, "out", ".", "directory to write server.json and client.json");
  (void)fs.Parse(args);

  if (o.privkey.empty() || o.pubkey.empty() || o.shortid.empty() || o.server.empty()) {
    base::FatalLine("need -privkey, -pubkey, -shortid (from keygen) and -server");
  }
  if (!ValidPort(o.port)) base::FatalLine("bad -port: " + std::to_string(o.port) + " out of range");
  if (!ValidPort(o.socks)) {
    base::FatalLine("bad -socks: " + std::to_string(o.socks) + " out of range");
  }
  auto dest = SplitHostPort(o.dest, 443);
  if (!dest) base::FatalLine("bad -dest: " + dest.error().message());
  auto control = SplitHostPort(o.control, 7000);
  if (!control) base::FatalLine("bad -control: " + control.error().message());
  auto uuid = UUIDv4();
  if (!uuid) base::FatalLine("uuid: " + uuid.error().message());

  Write(Join(o.out, "server.json"), ServerConfig(o, *dest, *control, *uuid));
  Write(Join(o.out, "client.json"), ClientConfig(o, *uuid));

  const std::string port = std::to_string(o.port);
  const std::string socks = std::to_string(o.socks);
  const std::string control_port = std::to_string(control->port);
  base::WriteStdout(
      "\nREALITY pipe generated (sing-box >= 1.8). VLESS uuid: " + *uuid +
      "\n\n  VPS:    sing-box run -c server.json     # public REALITY on :" + port +
      ", borrowing " + o.sni + "\n          relay -control 127.0.0.1:" + control_port +
      " ... # relay listens plain on localhost only\n  Local:  sing-box run -c client.json     "
      "# SOCKS on 127.0.0.1:" +
      socks + "\n          agent -transport tcp -via socks5://127.0.0.1:" + socks + " -relay " +
      control->host + ":" + control_port +
      " -target 127.0.0.1:3000 -name demo\n\nRun 'sing-box check -c server.json' and '-c "
      "client.json' before starting.\n");
  return 0;
}

}  // namespace zolmer::realityconf
