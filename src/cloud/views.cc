/*
 * Translates the relay's records and the stored inspection events into the structs the control
 * plane shows. The free functions do the mapping, and the classes fetch records from the relay in
 * this process or from a repository and pass them through it. Both inspectors fill the same log
 * row, to which the in-process one adds headers and bodies. Replay runs the other way: the
 * caller's edits are trimmed and filtered into an override, then a relay coroutine sends the
 * request while the caller blocks.
 */
#include "cloud/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "relay/relay.h"

namespace zolmer::cloud {
namespace {

base::Time TimeOf(relay::Clock::time_point tp) { return base::Time::FromSystem(tp); }

// Fractions are cut off, not rounded: 1900 us gives 1 and anything under a millisecond gives 0.
std::int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The result is a view into the caller's text and lives no longer than that text. Once a non-blank
// byte has been found, the search from the end must succeed too, so the length is at least 1.
std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The bytes are compared as unsigned because char may be signed: 0xC3, the start of a UTF-8 "é",
// would otherwise be negative and be taken for a control byte.
bool HasControl(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// The order of the checks is the rule: an unhealthy report outweighs traffic from a second ago,
// and recent traffic outweighs a healthy report. The window excludes its end, so a healthy tunnel
// last active exactly 45 s ago is "ready", and one at 44 s is "live".
std::string TunnelStatus(const relay::TunnelStat& stat, base::Time now) {
  if (stat.healthy.has_value() && !*stat.healthy) return "down";
  if (stat.last_activity.has_value() && now.Sub(TimeOf(*stat.last_activity)) < kLiveWindow) {
    return "live";
  }
  if (stat.healthy.has_value() && *stat.healthy) return "ready";
  return "idle";
}

control::Tunnel TunnelFromStat(const relay::TunnelStat& stat, std::string_view base_domain,
                               base::Time now) {
  control::Tunnel t;
  t.Name = stat.name;
  t.Route = stat.route;
  t.Target = stat.target;
  t.Since = TimeOf(stat.since);
  t.Requests = static_cast<std::int64_t>(stat.requests);
  t.Errors = static_cast<std::int64_t>(stat.errors);
  // Both directions added up: 10 bytes to the service and 32 back show as 42.
  t.Traffic = static_cast<std::int64_t>(stat.bytes_to_svc + stat.bytes_from_svc);
  // Without any activity LastActive keeps its zero value, which readers can test with IsZero.
  if (stat.last_activity) t.LastActive = TimeOf(*stat.last_activity);
  t.TCP = stat.tcp;
  t.UDP = stat.udp;
  t.PubPort = stat.pub_port;
  t.Status = TunnelStatus(stat, now);
  // TCP tunnels share the base domain and are told apart by their public port; the others get a
  // host name of their own below it.
  t.URL = stat.tcp ? fmt::format("tcp://{}:{}", base_domain, stat.pub_port)
                   : fmt::format("https://{}.{}", stat.name, base_domain);
  return t;
}

// Callers must keep the two empty outcomes apart: no value means that the text was blank, while an
// empty set means that it held no valid line.
std::optional<http::Header> ParseHeaderLines(std::string_view text) {
  if (TrimBlank(text).empty()) return std::nullopt;
  http::Header h;
  std::size_t start = 0;
  // The last line needs no newline: end becomes text.size(), so start moves one past it and the
  // loop stops. Text that does end in a newline gives one more, empty line, which is skipped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming removes the CR of a CRLF ending. A CR further inside stays and makes HasControl
    // reject the line.
    const std::string_view line = TrimBlank(text.substr(start, end - start));
    start = end + 1;
    // Only the first colon separates, so "X-Peer: host:80" keeps "host:80" as its value.
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    // The name is trimmed before it is validated, so "X-Ok : fine" is accepted although a blank
    // inside a name is not.
    const std::string_view name = TrimBlank(line.substr(0, colon));
    const std::string_view value = TrimBlank(line.substr(colon + 1));
    // A name must be a token: one with a NUL, a control byte or a blank would go out as it is
    // and make the backend refuse or misread the replayed request.
    if (!http::ValidHeaderName(name) || HasControl(value)) continue;
    // Add keeps repeated names, and the canonical form brings their spellings together: "x-trace:
    // a" and "X-TRACE: b" become two values of X-Trace.
    h.Add(http::CanonicalHeaderKey(name), value);
  }
  return h;
}

// Names are collected once each and sorted, then the fields are scanned again for each name, so
// that values of one name keep their original order. X-B: 2, Accept: text/html, X-B: 1 comes out
// as Accept, X-B 2, X-B 1.
std::optional<std::vector<control::HeaderKV>> FlattenHeaders(const http::Header& h) {
  if (h.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : h.fields()) {
    if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<control::HeaderKV> rows;
  for (const auto& name : names) {
    for (const auto& f : h.fields()) {
      if (f.name == name) rows.push_back({f.name, f.value});
    }
  }
  return rows;
}

// One invalid sequence is enough to replace the whole body by its size; no part of it is shown.
std::string BodyString(std::string_view body) {
  if (body.empty()) return {};
  if (base::ValidUTF8(body)) return std::string(body);
  return fmt::format("(binary, {} bytes)", body.size());
}

control::ReqLog ToReqLog(const relay::RequestLog& rec) {
  control::ReqLog l;
  l.ID = rec.id;
  // A record without a route is listed under its public name.
  l.Route = rec.route.empty() ? rec.name : rec.route;
  l.Method = rec.method;
  l.Path = rec.path;
  l.Status = rec.status;
  l.DurationMs = Millis(rec.dur);
  l.RemoteIP = rec.remote_ip;
  l.At = TimeOf(rec.at);
  l.WS = rec.ws;
  l.Replayed = rec.replayed;
  return l;
}

// Unlike ToReqLog this does not fall back to the name: an event with an empty route keeps it
// empty.
control::ReqLog InspectionReqLog(const platform::inspection::Event& ev) {
  control::ReqLog l;
  l.ID = ev.id;
  l.Route = ev.route;
  l.Method = ev.method;
  l.Path = ev.path;
  l.Status = ev.status;
  l.DurationMs = Millis(ev.duration);
  l.RemoteIP = ev.remote_ip;
  l.At = ev.at;
  l.WS = ev.websocket;
  l.Replayed = ev.replayed;
  return l;
}

control::ReqDetail ToReqDetail(const relay::RequestLog& rec) {
  control::ReqDetail d;
  // Assigning through the base reference fills only the log part of the detail, so both views
  // share one mapping.
  static_cast<control::ReqLog&>(d) = ToReqLog(rec);
  d.ReqHeaders = FlattenHeaders(rec.req_headers);
  d.RespHeaders = FlattenHeaders(rec.resp_headers);
  d.ReqBody = BodyString(rec.req_body);
  d.RespBody = BodyString(rec.resp_body);
  d.ReqTrunc = rec.req_trunc;
  d.RespTrunc = rec.resp_trunc;
  return d;
}

std::vector<control::Tunnel> RelayMetrics::TunnelsFor(const std::vector<std::string>& names) {
  // The time is read once, so all tunnels of one answer are judged against the same moment.
  const base::Time now = base::NowFrom(now_);
  std::vector<control::Tunnel> out;
  for (const auto& stat : registry_.StatsFor(names))
    out.push_back(TunnelFromStat(stat, base_, now));
  return out;
}

std::vector<control::Client> RelayClients::ClientsFor(std::string_view account_id) {
  std::vector<control::Client> out;
  for (auto& c : registry_.ClientsFor(std::string(account_id))) {
    out.push_back(control::Client{.Host = std::move(c.host),
                                  .Remote = std::move(c.remote),
                                  .Version = std::move(c.version),
                                  .OS = std::move(c.os),
                                  .Since = TimeOf(c.since),
                                  .Routes = std::move(c.routes)});
  }
  return out;
}

std::optional<control::ReqDetail> RelayInspector::ByID(std::string_view, std::string_view id,
                                                       const std::vector<std::string>& names) {
  // The account id is not used here; the names passed by the caller alone limit what can be found.
  auto rec = relay_.inspector().ByID(id, names);
  if (!rec) return std::nullopt;
  return ToReqDetail(*rec);
}

std::vector<control::ReqLog> RelayInspector::Recent(std::string_view,
                                                    const std::vector<std::string>& names,
                                                    int limit) {
  std::vector<control::ReqLog> out;
  // Must come before the cast below, which would turn -1 into a huge unsigned count.
  if (limit <= 0) return out;
  for (const auto& rec : relay_.inspector().Recent(names, static_cast<std::size_t>(limit))) {
    out.push_back(ToReqLog(rec));
  }
  return out;
}

base::Result<std::string> RelayInspector::Replay(std::string_view, std::string_view id,
                                                 const std::vector<std::string>& names,
                                                 const std::optional<control::ReplaySpec>& spec) {
  std::optional<relay::ReplayOverride> override;
  if (spec) {
    override = relay::ReplayOverride{.method = std::string(TrimBlank(spec->Method)),
                                     .path = std::string(TrimBlank(spec->Path)),
                                     .header = ParseHeaderLines(spec->Headers),
                                     .body = spec->Body};
  }
  const auto& executors = relay_.executors();
  // Checked first because the coroutine below needs an executor to run on.
  if (!executors) return base::Fail("replay: the relay serves no connections here");
  // get() blocks until the replay has finished and rethrows anything the coroutine throws. It must
  // not be called from a thread those executors depend on: a sole I/O thread would wait for
  // itself.
  return boost::asio::co_spawn(
             executors(), relay::ReplayRequest(relay_, std::string(id), names, std::move(override)),
             boost::asio::use_future)
      .get();
}

std::optional<control::ReqDetail> DurableInspector::ByID(std::string_view account_id,
                                                         std::string_view id,
                                                         const std::vector<std::string>& names) {
  auto ev = repo_->InspectorMetadataByID(base::Context::Background(), account_id, id, names);
  // There are two layers to unwrap, a failed query and a query that found nothing. Both are
  // reported as no record.
  if (!ev || !ev->has_value()) return std::nullopt;
  control::ReqDetail d;
  static_cast<control::ReqLog&>(d) = InspectionReqLog(**ev);
  return d;
}

std::vector<control::ReqLog> DurableInspector::Recent(std::string_view account_id,
                                                      const std::vector<std::string>& names,
                                                      int limit) {
  std::vector<control::ReqLog> out;
  auto events =
      repo_->RecentInspectorMetadata(base::Context::Background(), account_id, names, limit);
  // A failed query looks the same to the caller as an empty history.
  if (!events) return out;
  for (const auto& ev : *events) out.push_back(InspectionReqLog(ev));
  return out;
}

// Refuses without touching the repository, whatever the arguments are.
base::Result<std::string> DurableInspector::Replay(std::string_view, std::string_view,
                                                   const std::vector<std::string>&,
                                                   const std::optional<control::ReplaySpec>&) {
  return base::Fail(std::string(kDurableReplay));
}

}  // namespace zolmer::cloud
