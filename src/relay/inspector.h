#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "http/handler.h"
#include "relay/edge_options.h"
#include "relay/registry.h"

namespace zolmer::relay {

class Relay;

// One request as the inspector keeps it. Never changed once recorded.
struct RequestLog {
  std::string id;
  std::string name;   // the public name it was routed by
  std::string route;  // the agent's route name
  std::string host;
  Clock::time_point at;  // when proxying started
  std::string method;
  std::string path;  // the request URI: escaped path and query
  int status = 0;    // as sent to the client
  base::Duration dur{};
  std::string remote_ip;  // "" when unknown, "replay" for a replay
  bool ws = false;
  bool replayed = false;
  http::Header req_headers;   // redacted
  http::Header resp_headers;  // as sent to the client, redacted
  std::string req_body;       // at most kInspectorBodyLimit bytes
  std::string resp_body;
  bool req_trunc = false;  // more request-body bytes passed than req_body holds
  bool resp_trunc = false;
  std::string account_id;
};

inline constexpr std::size_t kInspectorBodyLimit = 64 << 10;
inline constexpr std::size_t kInspectorMaxRecords = 1000;
inline constexpr std::string_view kRedacted = "[redacted]";

// The settings from their texts, as the environment gives them (nullopt: unset).
InspectorMode ParseInspectorMode(std::optional<std::string> value);
int ParseInspectorPerRoute(std::optional<std::string> value);
base::Duration ParseInspectorTTL(std::optional<std::string> value);
// Names separated by blanks, commas, semicolons or newlines.
std::vector<std::string> ParseInspectorRedact(std::optional<std::string> value);

// A copy of the header set with every value of a secret-bearing header (the fixed list and
// extra) replaced by "[redacted]".
http::Header RedactInspectorHeaders(const http::Header& h, const std::vector<std::string>& extra);
// The same into out, whose list keeps its room.
void RedactInspectorHeaders(const http::Header& h, const std::vector<std::string>& extra,
                            http::Header& out);

// Whether the request asks for a WebSocket upgrade.
bool IsWebSocket(const http::Request& r);

// A bounded capture of body bytes: the first kInspectorBodyLimit bytes, and whether more passed.
struct CapBuf {
  std::string b;
  bool trunc = false;
  void Write(std::string_view data);
};

// A request body that copies what is read from it into a CapBuf.
class CapReader : public http::Body {
 public:
  CapReader(http::Body& inner, CapBuf& buf) : inner_(inner), buf_(buf) {}
  net::Task<base::Result<std::size_t>> Read(std::span<char> out) override;

 private:
  http::Body& inner_;
  CapBuf& buf_;
};

// The client's response writer, watched: the body bytes go into a CapBuf (when given), and a
// taken-over connection records 101. Flushing and take-over pass through.
class CapWriter : public http::ResponseWriterWrapper {
 public:
  CapWriter(http::ResponseWriter& inner, CapBuf* body)
      : ResponseWriterWrapper(inner), body_(body) {}
  net::Task<base::Result<void>> Write(std::string_view data) override;
  base::Result<std::unique_ptr<net::Stream>> Hijack() override;
  int status() const override { return hijacked_ ? 101 : inner_.status(); }

 private:
  CapBuf* body_;
  bool hijacked_ = false;
};

// Receives the metadata of every record (headers and bodies emptied); must not block.
using InspectorSink = std::function<bool(RequestLog)>;

// The inspector's settings for one use: a view of the recorder's own where they are fixed (as
// they are outside tests), else a copy of what its settings function gave, so that a request
// reads them without copying them. Neither copied nor moved: the view points into itself.
class InspectorSettingsView {
 public:
  explicit InspectorSettingsView(const InspectorSettings& fixed) : s_(&fixed) {}
  InspectorSettingsView(std::in_place_t, InspectorSettings own)
      : own_(std::move(own)), s_(&*own_) {}
  InspectorSettingsView(const InspectorSettingsView&) = delete;
  InspectorSettingsView& operator=(const InspectorSettingsView&) = delete;
  const InspectorSettings& operator*() const { return *s_; }
  const InspectorSettings* operator->() const { return s_; }

 private:
  std::optional<InspectorSettings> own_;
  const InspectorSettings* s_;
};

// A record as the recorder keeps it.
struct StoredLog {
  std::uint64_t seq = 0;  // order of adding, across names
  RequestLog log;
};

// Recorder is the inspector's store: the recent records of this relay in memory, bounded per
// public name, in all and in age. Each public name has a ring of its own, so adding a record
// costs the same however many records the others hold.
class Recorder {
 public:
  // Without a settings function the environment is read once, here, and the settings stay.
  Recorder(std::function<Clock::time_point()> now, std::function<InspectorSettings()> settings);

  InspectorSettingsView settings() const {
    if (settings_) return InspectorSettingsView(std::in_place, settings_());
    return InspectorSettingsView(fixed_);
  }

  // Gives the record its id, stores it within the bounds and hands its metadata to the sink.
  // Returns the id, or "" when the inspector is off.
  std::string Add(RequestLog rec);
  // The same for a record made by NewRecord, without a copy of the id.
  void Add(std::unique_ptr<StoredLog> rec);
  // An empty record to fill for Add. A record the store let go on this thread is made into it
  // when there is one: on a busy relay every addition pushes out the oldest record, and its
  // strings and header lists keep their room for the next.
  static std::unique_ptr<StoredLog> NewRecord();
  // The newest records of the names, newest first, at most n, without bodies.
  std::vector<RequestLog> Recent(const std::vector<std::string>& names, std::size_t n) const;
  // The whole record with that id, when its name is one of names.
  std::optional<RequestLog> ByID(std::string_view id, const std::vector<std::string>& names) const;

  void SetSink(InspectorSink sink);
  std::size_t size() const;

 private:
  using Stored = StoredLog;
  // One name's records, oldest first. Each is made and freed apart from the ring, so that the
  // threads adding records neither allocate nor free memory while they hold the lock.
  using Ring = std::deque<std::unique_ptr<Stored>>;

  // Writes a new id into id.
  void NewID(std::string& id);
  // Stores the record, which has its id, within the bounds of s and hands it to the sink.
  void Store(std::unique_ptr<Stored> stored, const InspectorSettings& s);
  // Removes the oldest record of all; false when there is none. Needs mu_.
  bool DropOldest();
  // Removes the oldest records while they are older than ttl. Needs mu_.
  void DropExpired(Clock::time_point now, base::Duration ttl);
  // Rebuilds order_ without the entries of records that are gone. Needs mu_.
  void CompactOrder();

  std::function<Clock::time_point()> now_;
  std::function<InspectorSettings()> settings_;  // empty: fixed_ holds them
  InspectorSettings fixed_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ring> rings_;
  // Every record's seq, time and name, oldest first. A record trimmed from its ring leaves its
  // entry here until it reaches the front or the deque is compacted. The time lets an addition
  // see that the oldest record has not expired without looking its ring up.
  struct Entry {
    std::uint64_t seq;
    Clock::time_point at;
    std::string name;
    bool operator<(const Entry& o) const { return seq < o.seq; }
  };
  std::deque<Entry> order_;
  std::size_t count_ = 0;
  std::uint64_t next_seq_ = 0;
  std::atomic<std::uint64_t> fallback_ids_{0};
  mutable std::shared_mutex sink_mu_;
  InspectorSink sink_;
  // Whether sink_ is set: without one (a relay that keeps no copy) an addition takes no lock
  // for it.
  std::atomic<bool> has_sink_{false};
};

// The edits of a replay: an empty method or path keeps the recorded one, a header set replaces
// the recorded headers, and the body always replaces the recorded body.
struct ReplayOverride {
  std::string method;
  std::string path;
  std::optional<http::Header> header;
  std::string body;
};

inline constexpr auto kReplayTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxReplayHeadBytes = 1 << 20;

extern const base::Error kRequestNotFound;  // "request not found"
extern const base::Error kRouteOffline;     // "route is offline"

// Sends a recorded request again to the live agent of its route, bypassing policy, header rules
// and admission, and records the exchange. Returns the new record's id. Framing headers of the
// sent header set are recomputed; a header name or value with CR, LF or NUL, or a method or path
// that cannot form a request line, fails before anything is sent. The whole exchange is bounded
// by the time-out (kReplayTimeout unless given).
net::Task<base::Result<std::string>> ReplayRequest(Relay& relay, std::string id,
                                                   std::vector<std::string> names,
                                                   std::optional<ReplayOverride> override,
                                                   base::Duration timeout = kReplayTimeout);

}  // namespace zolmer::relay
