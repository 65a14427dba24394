/*
 * Runs the cloud and mail-edge programs as child processes on loopback ports and gives tests two
 * ways to drive them: a raw HTTP call with a bearer key, and a swaks run. The CloudProcess
 * constructor blocks until the child says it listens, so its port and key can be used as soon as
 * started() is true. The MailEdgeProcess constructor takes that port and returns without waiting,
 * so WaitReady belongs before the first mail.
 */
#include "support/cloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "support/browser.h"
#include "support/tunnel.h"

namespace zolmer::testing {

using namespace std::chrono_literals;

// A port from FreePort can be taken before the child binds it, so up to five children are tried,
// each on a new port. Only "address already in use" on standard output leads to another try; any
// other failure ends the loop at once.
CloudProcess::CloudProcess(Options options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    ProcessOptions p;
    p.args = {"cloud", "-addr", "127.0.0.1:" + std::to_string(port_), "-domain", options.domain};
    // The blocks below replace these entries by name, so their order decides: removals, then seed
    // and token, then options.env.
    p.env = {{"DATABASE_URL", options.database_url},     {"ZOLMER_DEV_SEED", std::nullopt},
             {"ZOLMER_DEV_SEED_PASSWORD", std::nullopt}, {"ZOLMER_DEV_SEED_KEY_FILE", std::nullopt},
             {"ZOLMER_MAIL_INGEST_TOKEN", std::nullopt}, {"ZOLMER_MAIL_DOMAIN", std::nullopt},
             {"ZOLMER_MAIL_DOMAINS", std::nullopt}};
    if (!options.seed_key_file.empty()) {
      p.env["ZOLMER_DEV_SEED"] = "1";
      p.env["ZOLMER_DEV_SEED_PASSWORD"] = "a seed password for tests";
      p.env["ZOLMER_DEV_SEED_KEY_FILE"] = options.seed_key_file;
    }
    if (!options.mail_ingest_token.empty())
      p.env["ZOLMER_MAIL_INGEST_TOKEN"] = options.mail_ingest_token;
    for (const auto& [name, value] : options.env) p.env[name] = value;
    process_ = std::make_unique<Process>(p);
    started_ = process_->WaitForStdout("cloud: listening on", 60s);
    if (started_) break;
    if (!process_->out().contains("address already in use")) break;
  }
  if (!started_) {
    // A constructor cannot use gtest's fatal assertions, so the test runs on after this failure
    // and has to look at started() itself.
    ADD_FAILURE() << "cloud did not start:\n" << process_->out() << process_->err();
    return;
  }
  if (!options.seed_key_file.empty()) {
    // Read only once the child listens, because the child writes the file. The key goes into a
    // header line as it is, so a line break left at its end would break the request.
    key_ = std::string(base::TrimSpace(TempDir::Read(options.seed_key_file)));
  }
}

std::vector<std::string> CloudProcess::Messages() const {
  std::vector<std::string> out;
  // The views in the loop point into this string, so it has to outlive them.
  const std::string text = process_->out();
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The text after the last line break counts as a line too: "a\n\nb" gives "a", an empty line
    // that is skipped, and "b".
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto j = base::JsonParse(line);
    const bool ok = j && j->is_object() && j->contains("message") && (*j)["message"].is_string();
    EXPECT_TRUE(ok) << line;
    if (ok) out.push_back((*j)["message"].get<std::string>());
  }
  return out;
}

CloudProcess::Options SeededCloud(const TempDir& dir) {
  return {.seed_key_file = dir / "seed-key"};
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
  // An answer that is not JSON leaves body at its default; raw still holds all of it.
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
  // A missing swaks comes back as status -1 and not as a test failure, which leaves the choice to
  // the caller.
  if (swaks.empty()) return RunResult{.status = -1, .err = "swaks is not installed"};
  ProcessOptions o;
  o.program = swaks;
  o.args = {"--server",  "127.0.0.1",
            "--port",    std::to_string(smtp_port),
            "--helo",    "sender.example",
            "--from",    "news@shop.example",
            "--to",      to,
            "--timeout", "20"};
  // An empty string still passes --data; only nullopt leaves the text to swaks.
  if (data) {
    o.args.push_back("--data");
    o.args.push_back(*data);
  }
  return Run(o, 60s);
}

}  // namespace zolmer::testing
