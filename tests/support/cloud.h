#pragma once
// `zolmer cloud` as a process, requests to its API with a key, `zolmer mail-edge` delivering into
// it, and swaks as the outside mail sender.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolmer::testing {

// `zolmer cloud` on a free loopback port; a port taken before the process bound it gives a new
// one. Variables of the mail edge and the seed that the caller's environment may hold are
// removed unless options.env sets them.
class CloudProcess {
 public:
  struct Options {
    std::string domain = "localhost";
    std::string database_url;  // empty: the memory store
    // When set, the development seed is on with a test password and writes the seed owner's
    // workspace key to this file.
    std::string seed_key_file;
    // ZOLMER_MAIL_INGEST_TOKEN as given (temporary mail is on with it); empty: not set.
    std::string mail_ingest_token;
    // Further changes to the environment, applied last: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
  };
  explicit CloudProcess(Options options);

  // Whether the process said it listens.
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string url() const { return "http://localhost:" + std::to_string(port_); }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  // The seed owner's workspace key, or "" without a seed or when the process did not start.
  const std::string& key() const { return key_; }
  Process& process() { return *process_; }
  // The messages of the JSON lines on standard output; a line that is no JSON object with a
  // string message fails the test.
  std::vector<std::string> Messages() const;

 private:
  bool started_ = false;
  int port_ = 0;
  std::string key_;
  std::unique_ptr<Process> process_;
};

// The memory store with the development seed, its key file in dir.
CloudProcess::Options SeededCloud(const TempDir& dir);

// One request to the control plane at its base host; the answer's status and parsed body.
struct APIReply {
  int status = 0;
  base::Json body;
  std::string raw;
};
APIReply CallAPI(int port, const std::string& key, const std::string& method,
                 const std::string& target, const std::string& body = "",
                 const std::string& idempotency_key = "");

// `zolmer mail-edge` on free loopback ports, bridged to the control plane at the base host of
// cloud_port, for the domain "mail.localhost".
class MailEdgeProcess {
 public:
  MailEdgeProcess(int cloud_port, const std::string& ingest_token);
  // Whether its health endpoint answers 200 within 30 seconds.
  bool WaitReady();
  int smtp_port() const { return smtp_port_; }
  Process& process() { return *process_; }

 private:
  int smtp_port_ = 0;
  int health_port_ = 0;
  std::unique_ptr<Process> process_;
};

// swaks sending to 127.0.0.1:smtp_port with the envelope sender "news@shop.example", and the
// message text when data is given (otherwise swaks's own).
RunResult SendWithSwaks(int smtp_port, const std::string& to,
                        const std::optional<std::string>& data);

}  // namespace zolmer::testing
