/*
 * Answers the console from records held in memory and logs the questions for the tunnels, agents
 * and recent requests, so a test can check both a page and the query behind it. Tests fill the
 * views through setters and read the logs back as copies. A replay leaves memory: the inspector
 * sends raw HTTP to the origin, which stores what arrived before it answers. Each class guards its
 * changing data with its own mutex.
 */
#include "control/views_testing.h"

#include <algorithm>

#include "base/strings.h"
#include "http/testing.h"

namespace zolmer::control::testing {

namespace {

bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The result follows the order of the stored tunnels, not of the names, and a name without a
// record is simply left out.
std::vector<Tunnel> RecordingMetrics::TunnelsFor(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  asked_.push_back(names);
  std::vector<Tunnel> out;
  for (const Tunnel& t : tunnels_) {
    if (Has(names, t.Name)) out.push_back(t);
  }
  return out;
}

void RecordingMetrics::SetTunnels(std::vector<Tunnel> tunnels) {
  std::lock_guard lock(mu_);
  tunnels_ = std::move(tunnels);
}

std::vector<std::vector<std::string>> RecordingMetrics::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

// Returns the same agents for any account; the id is only logged, so a test has to check it
// through Asked.
std::vector<Client> RecordingClients::ClientsFor(std::string_view account_id) {
  std::lock_guard lock(mu_);
  asked_.emplace_back(account_id);
  return clients_;
}

void RecordingClients::SetClients(std::vector<Client> clients) {
  std::lock_guard lock(mu_);
  clients_ = std::move(clients);
}

std::vector<std::string> RecordingClients::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

Origin::Origin()
    : server_(std::make_unique<http::TestServer>(
          [this](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
            auto body = co_await http::ReadAll(*r.body, 1 << 20);
            {
              // The lock ends before the write below, so it is not held while the coroutine is
              // suspended. A body that could not be read is stored as empty.
              std::lock_guard lock(mu_);
              seen_.push_back({r.method, r.target, body ? *body : std::string(), r.header});
            }
            w.header().Set("Content-Type", "text/plain");
            (void)co_await w.Write("origin");
          })) {}

// Defined here because the header only forward-declares TestServer, and unique_ptr needs the
// complete type to delete it.
Origin::~Origin() = default;

int Origin::port() const { return server_->port(); }

std::vector<Origin::Seen> Origin::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void RecordingInspector::Add(ReqDetail d) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(d));
}

void RecordingInspector::SetError(std::string text) {
  std::lock_guard lock(mu_);
  error_ = std::move(text);
}

std::vector<RecordingInspector::RecentAsk> RecordingInspector::RecentAsks() {
  std::lock_guard lock(mu_);
  return recent_asks_;
}

// Ignores the account: a record is visible only if its route is among the names.
std::optional<ReqDetail> RecordingInspector::ByID(std::string_view, std::string_view id,
                                                  const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const ReqDetail& d : records_) {
    if (d.ID == id && Has(names, d.Route)) return d;
  }
  return std::nullopt;
}

std::vector<ReqLog> RecordingInspector::Recent(std::string_view account_id,
                                               const std::vector<std::string>& names, int limit) {
  std::lock_guard lock(mu_);
  recent_asks_.push_back({std::string(account_id), names, limit});
  std::vector<ReqLog> out;
  // Walks backwards for newest first. The limit counts matches, not records looked at, and a limit
  // of zero or less returns nothing.
  for (auto it = records_.rbegin(); it != records_.rend() && std::ssize(out) < limit; ++it) {
    if (Has(names, it->Route)) out.push_back(*it);
  }
  return out;
}

base::Result<std::string> RecordingInspector::Replay(std::string_view, std::string_view id,
                                                     const std::vector<std::string>& names,
                                                     const std::optional<ReplaySpec>& spec) {
  // A copy taken under the lock, so that the network exchange below runs without holding it.
  ReqDetail rec;
  {
    std::lock_guard lock(mu_);
    // Checked before the lookup, so a set error wins even for an unknown id.
    if (!error_.empty()) return base::Fail(error_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const ReqDetail& d) { return d.ID == id && Has(names, d.Route); });
    if (it == records_.end()) return base::Fail("request not found");
    rec = *it;
  }
  std::string method = rec.Method, path = rec.Path, body = rec.ReqBody, head;
  for (const HeaderKV& h : rec.ReqHeaders.value_or(std::vector<HeaderKV>{})) {
    head += h.Name + ": " + h.Value + "\r\n";
  }
  if (spec) {
    if (auto m = base::TrimSpace(spec->Method); !m.empty()) method = std::string(m);
    if (auto p = base::TrimSpace(spec->Path); !p.empty()) path = std::string(p);
    // Any text that is not blank replaces all recorded headers; blank lines in it are skipped.
    if (!base::TrimSpace(spec->Headers).empty()) {
      head.clear();
      for (std::string_view line : base::Split(spec->Headers, "\n")) {
        line = base::TrimSpace(line);
        if (!line.empty()) head += std::string(line) + "\r\n";
      }
    }
    body = spec->Body;
  }
  http::RawClient c(port_);
  // "Connection: close" makes the origin end the connection, which is what lets ReadToClose
  // return.
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: origin.test\r\n" + head +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const std::string answer = c.ReadToClose();
  if (!answer.starts_with("HTTP/1.1 200")) return base::Fail("origin answered " + answer);
  std::lock_guard lock(mu_);
  ReqDetail copy = rec;
  // Records are never removed, so the growing size gives each replay a new number: with three
  // records the first is "replay-3".
  copy.ID = "replay-" + std::to_string(records_.size());
  copy.Method = method;
  copy.Path = path;
  copy.Replayed = true;
  records_.push_back(copy);
  return copy.ID;
}

}  // namespace zolmer::control::testing
