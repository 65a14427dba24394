/*
 * Turns the relay text and the route list into what RunLoop and PipeStream work with: a candidate
 * list, a target map, waiting times and the announcement. Candidates pass through
 * MergeRelayCandidates both when the configured text is split and when an acknowledgement adds
 * hints, so one place keeps the list trimmed, unique and bounded. Route names go through
 * NormalName before they become a map key or are looked up. No state is held here; the loop keeps
 * the attempt count and the current list.
 */
#include "agent/settings.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "base/hostport.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::agent {

std::string NormalName(std::string_view name) { return base::ToLowerASCII(base::TrimSpace(name)); }

Targets BuildTargets(const std::vector<proto::Route>& routes) {
  Targets t;
  for (const auto& r : routes) t[NormalName(r.name)] = r.target;
  return t;
}

// `list` goes through the same filter as `more`, so RelayCandidates can pass an empty list and its
// raw pieces. Comparison is exact: "B" stays beside "b".
std::vector<std::string> MergeRelayCandidates(std::vector<std::string> list,
                                              const std::vector<std::string>& more) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    const std::string p(base::TrimSpace(piece));
    if (p.empty() || out.size() >= kMaxCandidates) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& p : list) add(p);
  for (const auto& p : more) add(p);
  return out;
}

std::vector<std::string> RelayCandidates(std::string_view relay) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : relay) {
    if (c == '\t' || c == '\n' || c == ',' || c == ';' || c == ' ') {
      pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // No separator follows the last piece, so it is added here. Empty pieces, as between the comma
  // and the blank in "a, b", are left for the merge to drop.
  pieces.push_back(std::move(cur));
  return MergeRelayCandidates({}, pieces);
}

// The cap is tested before the shift, so a huge attempt never becomes a shift count; a negative
// one counts as 0. The jitter scales the cap too: attempt 3 with u = 0 gives 0.8 * 8 = 6.4 s, and
// attempt 5 with u = 1 gives 36 s.
base::Duration ReconnectDelay(std::int64_t attempt, double u) {
  // 2^5 already exceeds the 30-second cap.
  const double base_s =
      attempt >= 5 ? 30.0 : static_cast<double>(1 << std::max<std::int64_t>(attempt, 0));
  u = std::clamp(u, 0.0, 1.0);
  const double factor = 0.8 + 0.4 * u;
  return base::Duration{static_cast<std::int64_t>(factor * base_s * 1e9)};
}

base::Duration RetryAfter(std::int64_t ms) {
  if (ms <= 0) return base::Duration::zero();
  // Compared in milliseconds: a large count turned into nanoseconds first would overflow.
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryAfter);
  if (ms >= cap.count()) return kMaxRetryAfter;
  return std::chrono::milliseconds(ms);
}

std::string PublicBase(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  while (!address.empty() && address.front() == '/') address.remove_prefix(1);
  // The host ends where a path begins: a relay behind a proxy is often given as its control URL.
  address = address.substr(0, address.find_first_of("/?#"));
  std::string host(address);
  // Where the split fails, the text stays whole; brackets must then go, or "[::1]" would not parse
  // as an IP address below and would pass for a public name.
  if (auto hp = base::SplitHostPort(address)) {
    host = hp->host;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host = base::ToLowerASCII(host);
  if (host.empty() || host == "localhost") return "";
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return "";
  return host;
}

std::string AnnounceText(const SessionSettings& settings, const proto::RegisterAck& ack) {
  const auto candidates = RelayCandidates(settings.relay);
  const std::string first = candidates.empty() ? settings.relay : candidates.front();
  const std::string relay_host = PublicBase(first);
  const std::string base = base::TerminalSafe(ack.base);
  std::string out = "\n  your services are live:\n";
  bool dev = false;
  for (const auto& r : settings.routes) {
    dev = dev || r.dev;
    const std::string key = NormalName(r.name);
    const auto port = ack.ports.find(key);
    std::string name;
    if (ack.names) {
      if (auto it = ack.names->find(key); it != ack.names->end())
        name = base::TerminalSafe(it->second);
    }
    // A port decides first, then a name given by the relay, and both need a base; after them comes
    // the relay's own host. With none of these the line shows no URL.
    if (port != ack.ports.end() && port->second > 0 && !base.empty()) {
      const std::string host = relay_host.empty() ? base : relay_host;
      out += "    tcp://" + host + ":" + std::to_string(port->second) + "  ->  " + r.target + "\n";
    } else if (!name.empty() && !base.empty()) {
      out += "    https://" + name + "." + base + "  ->  " + r.target + "\n";
    } else if (!relay_host.empty()) {
      out += "    https://" + r.name + "." + relay_host + "  ->  " + r.target + "\n";
    } else {
      out += "    " + r.name + "  ->  " + r.target + "\n";
    }
  }
  if (dev) {
    out +=
        "\n  dev mode: requests reach your app as localhost \u2014 Next.js/Vite hot-reload "
        "works, no config needed\n";
  }
  out += "\n";
  return out;
}

std::string RoundedDelay(base::Duration d) {
  const std::int64_t step = 100'000'000;  // 100 ms
  std::int64_t n = d.count();
  const std::int64_t rem = n % step;
  n -= rem;
  if (rem * 2 >= step) n += step;  // halves round away from zero
  return base::FormatDuration(base::Duration{n});
}

}  // namespace zolmer::agent
