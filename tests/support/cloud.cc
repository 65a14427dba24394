#include "support/cloud.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "support/browser.h"
#include "support/tunnel.h"

namespace zolmer::testing {

using namespace std::chrono_literals;

CloudProcess::CloudProcess(const TempDir& dir, Options options) {
  const std::string key_file = dir / "seed-key";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    ProcessOptions p;
    p.args = {"cloud", "-addr", "127.0.0.1:" + std::to_string(port_), "-domain", "localhost"};
    p.env = {{"DATABASE_URL", ""},
             {"ZOLMER_DEV_SEED", "1"},
             {"ZOLMER_DEV_SEED_PASSWORD", "a seed password for tests"},
             {"ZOLMER_DEV_SEED_KEY_FILE", key_file},
             {"ZOLMER_MAIL_DOMAIN", std::nullopt},
             {"ZOLMER_MAIL_DOMAINS", std::nullopt}};
    if (options.mail_ingest_token.empty()) {
      p.env["ZOLMER_MAIL_INGEST_TOKEN"] = std::nullopt;
    } else {
      p.env["ZOLMER_MAIL_INGEST_TOKEN"] = options.mail_ingest_token;
    }
    process_ = std::make_unique<Process>(p);
    if (process_->WaitForStdout("cloud: listening on", 60s)) break;
    if (!(process_->out() + process_->err()).contains("address already in use")) break;
  }
  key_ = std::string(base::TrimSpace(TempDir::Read(key_file)));
}

APIReply CallAPI(int port, const std::string& key, const std::string& method,
                 const std::string& target, const std::string& body,
                 const std::string& idempotency_key) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  req += "Authorization: Bearer " + key + "\r\n";
  if (!idempotency_key.empty()) req += "Idempotency-Key: " + idempotency_key + "\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  APIReply out;
  out.raw = Exchange(port, req);
  out.status = StatusOf(out.raw);
  if (auto j = base::JsonParse(BodyOfResponse(out.raw))) out.body = *j;
  return out;
}

MailEdgeProcess::MailEdgeProcess(int cloud_port, const std::string& ingest_token)
    : smtp_port_(FreePort()), health_port_(FreePort()) {
  // The edge asks the control plane at its base host: other hosts go to the relay.
  process_ = std::make_unique<Process>(ProcessOptions{
      .args = {"mail-edge", "-smtp-addr", "127.0.0.1:" + std::to_string(smtp_port_), "-health-addr",
               "127.0.0.1:" + std::to_string(health_port_), "-domain", "mail.localhost",
               "-bridge-url", "http://localhost:" + std::to_string(cloud_port)},
      .env = {{"ZOLMER_MAIL_INGEST_TOKEN", ingest_token}}});
}

bool MailEdgeProcess::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (StatusOf(Get(health_port_, "localhost", "/healthz")) == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

RunResult SendWithSwaks(int smtp_port, const std::string& to,
                        const std::optional<std::string>& data) {
  const std::string swaks = FindOnPath({"swaks"});
  if (swaks.empty()) return RunResult{.status = -1, .err = "swaks is not installed"};
  ProcessOptions o;
  o.program = swaks;
  o.args = {"--server",  "127.0.0.1",
            "--port",    std::to_string(smtp_port),
            "--helo",    "sender.example",
            "--from",    "news@shop.example",
            "--to",      to,
            "--timeout", "20"};
  if (data) {
    o.args.push_back("--data");
    o.args.push_back(*data);
  }
  return Run(o, 60s);
}

}  // namespace zolmer::testing
