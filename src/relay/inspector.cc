/*
 * Keeps a bounded log of requests in memory, grouped by public name, and can send a logged request
 * to its agent again. The capping reader and writer copy passing bodies into limited buffers, the
 * redaction functions mask secret headers, and Recorder::Add gives a record its id and stores it.
 * The records, their age queue and their count share one mutex, while the sink has its own lock
 * and is called after that mutex is let go. ReplayRequest looks a record up, rebuilds and checks
 * the request, exchanges it over a new stream, and adds the answer as a new record.
 */
#include "relay/inspector.h"

#include <algorithm>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <set>

#include "base/encoding.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/conn_reader.h"
#include "http/wire.h"
#include "mux/session.h"
#include "net/timeout.h"
#include "relay/relay.h"

namespace zolmer::relay {

const base::Error kRequestNotFound = base::Error::New("request not found");
const base::Error kRouteOffline = base::Error::New("route is offline");

namespace {

namespace bhttp = boost::beast::http;

const base::Error kBadReplayResponse = base::Error::New("replay: malformed response from agent");

constexpr std::string_view kFixedRedacted[] = {
    "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Api-Key", "X-Auth-Token",
    "X-Zolmer-Cluster-Token",
    // The route's webhook secret itself under the GitLab scheme.
    "X-Gitlab-Token"};

// Headers of a replay that frame the message: recomputed, never taken from the caller.
constexpr std::string_view kReplayFraming[] = {"Content-Length", "Transfer-Encoding", "Host",
                                               "Connection", "Trailer"};

// Accepts the characters HTTP permits in a method or a header name; a space, a colon, a control
// character or a byte beyond ASCII is refused.
bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool HasLineBreakOrNUL(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set: without it the view would end there and hold
  // just CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Digits come out lowest first, hence the insertion at the front: 35 gives "z" and 36 gives "10".
// The do-while makes 0 give "0" rather than an empty string.
std::string Base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// Leaves out headers and bodies. Fields are copied by hand, so a new one in RequestLog does not
// reach the sink until it is added here.
RequestLog Metadata(const RequestLog& r) {
  RequestLog m;
  m.id = r.id;
  m.name = r.name;
  m.route = r.route;
  m.host = r.host;
  m.at = r.at;
  m.method = r.method;
  m.path = r.path;
  m.status = r.status;
  m.dur = r.dur;
  m.remote_ip = r.remote_ip;
  m.ws = r.ws;
  m.replayed = r.replayed;
  m.req_trunc = r.req_trunc;
  m.resp_trunc = r.resp_trunc;
  m.account_id = r.account_id;
  return m;
}

struct ReplayAnswer {
  int status = 0;
  http::Header header;
  std::string body;  // at most kInspectorBodyLimit + 1 bytes
};

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Writes one request on the agent stream and reads its answer: the head, then at most one byte
// more of body than the inspector keeps.
net::Task<base::Result<ReplayAnswer>> Exchange(net::Stream& stream, std::string route_line,
                                               std::string request, bool head_request) {
  // The route line goes ahead of the HTTP bytes on the same stream, so the two writes cannot
  // change places.
  if (auto w = co_await stream.Write(route_line); !w) co_return base::Fail(w.error());
  if (auto w = co_await stream.Write(request); !w) co_return base::Fail(w.error());
  http::ConnReader reader(stream);
  std::unique_ptr<ResponseParser> parser;
  // Interim answers (100 Continue and the like) are skipped.
  while (true) {
    // A parser handles one message, so each interim answer needs a new one. The reader lives
    // outside the loop and keeps bytes that arrived beyond that answer.
    parser = std::make_unique<ResponseParser>();
    parser->header_limit(kMaxReplayHeadBytes);
    // Lifts the library's default limit, which could fail a long answer by its declared length
    // although just its beginning is read here.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may declare a length but has no body; without this the parser would wait
    // for bytes that never come.
    if (head_request) parser->skip(true);
    while (!parser->is_header_done()) {
      if (reader.available() > 0) {
        boost::system::error_code ec;
        // Only what the parser took is consumed. With need_more the rest of a partial head stays
        // in the reader and is offered again after the next Fill.
        reader.Consume(parser->put(reader.data(), ec));
        if (parser->is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) co_return base::Fail(kBadReplayResponse);
      }
      auto more = co_await reader.Fill();
      if (!more) {
        if (more.error().Is(base::kEOF)) co_return base::Fail(base::kUnexpectedEOF);
        co_return base::Fail(more.error());
      }
    }
    const int status = static_cast<int>(parser->get().result_int());
    // 100 and 103 go round again, 200 leaves the loop. 101 leaves it too: it is a final answer,
    // after which the stream changes protocol.
    if (status < 100 || status > 199 || status == 101) break;
  }
  ReplayAnswer out;
  out.status = static_cast<int>(parser->get().result_int());
  for (const auto& f : parser->get()) out.header.Add(f.name_string(), f.value());
  // Set after the head, so that one put may run through several parts of the body, such as
  // consecutive chunks.
  parser->eager(true);
  // The extra byte lets ReplayRequest tell a body of exactly the limit, which is whole, from a
  // longer one, which is truncated.
  constexpr std::size_t kWant = kInspectorBodyLimit + 1;
  std::vector<char> buf(16 * 1024);
  while (!parser->is_done() && out.body.size() < kWant) {
    auto& body = parser->get().body();
    // The parser writes into this buffer and lowers size by what it wrote, so both are set afresh
    // each round. If 1000 bytes arrive, size falls from 16384 to 15384 and produced is 1000.
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    if (reader.available() > 0) {
      boost::system::error_code ec;
      reader.Consume(parser->put(reader.data(), ec));
      const std::size_t produced = buf.size() - parser->get().body().size;
      out.body.append(buf.data(), std::min(produced, kWant - out.body.size()));
      // need_buffer and need_more report that the parser wants more room or more input, and are
      // not faults of the answer.
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        co_return base::Fail(kBadReplayResponse);
      }
      // After progress the reader may still hold bytes, so they are parsed before waiting on the
      // stream; a wait here could block with data at hand.
      if (produced > 0 || parser->is_done()) continue;
    }
    auto more = co_await reader.Fill();
    if (!more) {
      // An answer with neither a length nor chunked coding ends where the stream ends, so this EOF
      // is its regular end.
      if (more.error().Is(base::kEOF) && parser->get().need_eof()) break;
      // A body cut short still leaves what arrived; the status and head stand.
      if (more.error().Is(base::kEOF)) break;
      co_return base::Fail(more.error());
    }
  }
  co_return out;
}

// Opens a stream to the agent and runs the exchange on it; the stream is closed either way.
net::Task<base::Result<ReplayAnswer>> OpenAndExchange(std::shared_ptr<mux::Session> sess,
                                                      std::string route_line, std::string request,
                                                      bool head_request) {
  auto stream = co_await sess->Open();
  if (!stream) co_return base::Fail(stream.error());
  auto answer =
      co_await Exchange(**stream, std::move(route_line), std::move(request), head_request);
  (*stream)->Close();
  co_return answer;
}

}  // namespace

// Case and outer spaces do not matter. An unset or unknown value means metadata, so a misspelt
// "bodies" cannot turn the keeping of bodies on.
InspectorMode ParseInspectorMode(std::optional<std::string> value) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(value.value_or("")));
  if (v == "off") return InspectorMode::kOff;
  if (v == "bodies") return InspectorMode::kBodies;
  return InspectorMode::kMetadata;
}

int ParseInspectorPerRoute(std::optional<std::string> value) {
  if (!value) return 100;
  auto n = base::Atoi(base::TrimSpace(*value));
  // A value out of range falls back to the default instead of the nearest bound: 5 and 5000 both
  // give 100, while 10 and 1000 are taken as they are.
  if (!n || *n < 10 || *n > 1000) return 100;
  return static_cast<int>(*n);
}

base::Duration ParseInspectorTTL(std::optional<std::string> value) {
  constexpr base::Duration kDefault = std::chrono::hours(24);
  if (!value) return kDefault;
  auto d = base::ParseDuration(base::TrimSpace(*value));
  // One minute and 30 days are themselves accepted; thirty seconds gives the default of 24 hours.
  if (!d || *d < std::chrono::minutes(1) || *d > std::chrono::hours(24 * 30)) return kDefault;
  return *d;
}

std::vector<std::string> ParseInspectorRedact(std::optional<std::string> value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string cur;
  // Empty pieces are dropped, so "x-a,, x-b" gives two names, X-A and X-B.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(http::CanonicalHeaderKey(cur));
    cur.clear();
  };
  for (char c : *value) {
    if (c == ' ' || c == ',' || c == ';' || c == '\n') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last name has no separator after it and would be lost without this call.
  flush();
  return out;
}

InspectorSettings InspectorSettingsFromEnvironment() {
  InspectorSettings s;
  s.mode = ParseInspectorMode(base::LookupEnv("ZOLMER_INSPECTOR_MODE"));
  s.per_route = ParseInspectorPerRoute(base::LookupEnv("ZOLMER_INSPECTOR_PER_ROUTE"));
  s.ttl = ParseInspectorTTL(base::LookupEnv("ZOLMER_INSPECTOR_TTL"));
  s.redact = ParseInspectorRedact(base::LookupEnv("ZOLMER_INSPECTOR_REDACT_HEADERS"));
  return s;
}

// h and out may be the same object. A secret header keeps its name and gets a fixed value; when
// repeated it appears once, at its first place, so two Set-Cookie fields become one.
void RedactInspectorHeaders(const http::Header& h, const std::vector<std::string>& extra,
                            http::Header& out) {
  // (The lengths first: most fields differ from every listed name in length.)
  auto secret = [&extra](std::string_view name) {
    for (auto n : kFixedRedacted) {
      if (n.size() == name.size() && base::EqualFoldASCII(n, name)) return true;
    }
    for (const auto& n : extra) {
      if (n.size() == name.size() && base::EqualFoldASCII(n, name)) return true;
    }
    return false;
  };
  // Most header sets hold no secret: a copy of the fields, whose names are canonical already,
  // into the list out has.
  const auto& fields = h.fields();
  if (std::none_of(fields.begin(), fields.end(),
                   [&secret](const http::Header::Field& f) { return secret(f.name); })) {
    if (&out != &h) out = h;
    return;
  }
  // Built aside because out may be h, whose fields are still being read in the loop.
  http::Header redacted;
  std::set<std::string> done;
  for (const auto& f : fields) {
    if (!secret(f.name)) {
      redacted.Add(f.name, f.value);
    } else if (done.insert(http::CanonicalHeaderKey(f.name)).second) {
      redacted.Add(f.name, kRedacted);
    }
  }
  out = std::move(redacted);
}

http::Header RedactInspectorHeaders(const http::Header& h, const std::vector<std::string>& extra) {
  http::Header out;
  RedactInspectorHeaders(h, extra, out);
  return out;
}

bool IsWebSocket(const http::Request& r) {
  if (base::EqualFoldASCII(r.header.Get("Upgrade"), "websocket")) return true;
  // Connection is a list, so the word is searched for inside it: "keep-alive, Upgrade" matches.
  return base::ToLowerASCII(r.header.Get("Connection")).find("upgrade") != std::string::npos;
}

// With 10 bytes of room a write of 25 keeps the first 10 and sets trunc, while a write of exactly
// 10 does not set it. The inner min keeps the unsigned subtraction from wrapping.
void CapBuf::Write(std::string_view data) {
  const std::size_t room = kInspectorBodyLimit - std::min(b.size(), kInspectorBodyLimit);
  if (data.size() > room) trunc = true;
  b.append(data.substr(0, std::min(room, data.size())));
}

net::Task<base::Result<std::size_t>> CapReader::Read(std::span<char> out) {
  auto n = co_await inner_.Read(out);
  // Copies just the n bytes that were read, not the whole of out; an error or a zero-length read
  // leaves the buffer alone.
  if (n && *n > 0) buf_.Write(std::string_view(out.data(), *n));
  co_return n;
}

net::Task<base::Result<void>> CapWriter::Write(std::string_view data) {
  // The copy is taken before the write, so data whose write then fails is still in the log. A null
  // body_ turns the capture off.
  if (body_ != nullptr) body_->Write(data);
  co_return co_await inner_.Write(data);
}

base::Result<std::unique_ptr<net::Stream>> CapWriter::Hijack() {
  auto conn = inner_.Hijack();
  // Set on success alone: after a failed hijack the writer still owns the answer.
  if (conn) hijacked_ = true;
  return conn;
}

Recorder::Recorder(std::function<Clock::time_point()> now,
                   std::function<InspectorSettings()> settings)
    : now_(std::move(now)), settings_(std::move(settings)) {
  // The environment is consulted just when no settings function was given.
  if (!settings_) fixed_ = InspectorSettingsFromEnvironment();
}

namespace {

// Records the store let go on this thread, made into new ones by NewRecord. Additions and new
// records alternate on a busy thread, but with many requests in flight on it the two drift
// apart: a few dozen absorb that.
constexpr std::size_t kSpareRecords = 32;
struct SpareRecords {
  std::vector<std::unique_ptr<StoredLog>> list;
  ~SpareRecords();
};

// Whether this thread's spare records were torn down: a record let go while the thread's
// storage is destroyed (or after) is freed at once.
thread_local bool spare_records_gone = false;

// The flag is a plain bool without a destructor, so it can still be read after the list is gone.
SpareRecords::~SpareRecords() { spare_records_gone = true; }

SpareRecords* ThreadSpareRecords() {
  // Has to come before the list is touched, since using a thread-local object after its
  // destruction is undefined.
  if (spare_records_gone) return nullptr;
  thread_local SpareRecords spares;
  return &spares;
}

void KeepSpare(std::unique_ptr<StoredLog> rec) {
  SpareRecords* spares = ThreadSpareRecords();
  // A record that is not kept is freed when rec goes out of scope.
  if (rec == nullptr || spares == nullptr || spares->list.size() >= kSpareRecords) return;
  // One reservation for the full size, so later additions to the list do not allocate.
  if (spares->list.capacity() == 0) spares->list.reserve(kSpareRecords);
  spares->list.push_back(std::move(rec));
}

}  // namespace

// Fields are reset one by one to keep their capacity. A new field in RequestLog needs a line here,
// or a reused record would carry the value of an earlier request.
std::unique_ptr<StoredLog> Recorder::NewRecord() {
  SpareRecords* spares = ThreadSpareRecords();
  if (spares == nullptr || spares->list.empty()) return std::make_unique<StoredLog>();
  std::unique_ptr<StoredLog> rec = std::move(spares->list.back());
  spares->list.pop_back();
  // As new, but for the room of its strings and headers.
  RequestLog& l = rec->log;
  rec->seq = 0;
  l.id.clear();
  l.name.clear();
  l.route.clear();
  l.host.clear();
  l.at = {};
  l.method.clear();
  l.path.clear();
  l.status = 0;
  l.dur = {};
  l.remote_ip.clear();
  l.ws = false;
  l.replayed = false;
  l.req_body.clear();
  l.resp_body.clear();
  l.req_trunc = false;
  l.resp_trunc = false;
  l.account_id.clear();
  l.req_headers.clear();
  l.resp_headers.clear();
  return rec;
}

void Recorder::NewID(std::string& id) {
  // Ids are drawn from the secure random source in batches per thread: asking it for every
  // request showed up in profiles of a busy relay. No byte is used twice.
  constexpr std::size_t kIDBytes = 12;
  constexpr std::size_t kBatch = 128 * kIDBytes;
  thread_local std::string batch;
  thread_local std::size_t used = 0;
  // True on a thread's first call, when batch is empty, and again after 128 ids. 12 bytes encode
  // to 16 characters.
  if (used + kIDBytes > batch.size()) {
    auto b = base::RandomBytes(kBatch);
    if (!b) {
      // Without random bytes the id comes from a shared counter, starting at "1". The batch is
      // left as it was, so the next call asks the random source again.
      id = Base36(fallback_ids_.fetch_add(1) + 1);
      return;
    }
    batch = std::move(*b);
    used = 0;
  }
  const std::string_view bytes(batch.data() + used, kIDBytes);
  used += kIDBytes;
  base::Base64URLRawTo(bytes, id);  // into the record's own string
}

// The caller holds mu_. The queue may name records that the per-name limit already removed; they
// show by their number. If a ring holds 2 and 3, the entry for 1 meets 2 at the front and is
// skipped.
bool Recorder::DropOldest() {
  while (!order_.empty()) {
    // Moved out first, because pop_front destroys the entry that name would otherwise refer to.
    auto [seq, at, name] = std::move(order_.front());
    order_.pop_front();
    auto it = rings_.find(name);
    if (it == rings_.end() || it->second.front()->seq != seq) continue;  // trimmed earlier
    it->second.pop_front();
    // An empty ring must not stay: the checks here and in DropExpired call front() on whatever
    // ring they find.
    if (it->second.empty()) rings_.erase(it);
    --count_;
    return true;
  }
  return false;
}

// The caller holds mu_. A record exactly ttl old is kept.
void Recorder::DropExpired(Clock::time_point now, base::Duration ttl) {
  while (!order_.empty()) {
    const auto& [seq, at, name] = order_.front();
    // The entry's time is its record's: one still young ends the search without a look-up.
    if (now - at <= ttl) return;
    auto it = rings_.find(name);
    if (it == rings_.end() || it->second.front()->seq != seq) {
      order_.pop_front();
      continue;
    }
    // The front entry has just been matched to a live record, so this drops that very record and
    // no other.
    DropOldest();
  }
}

// Rebuilds the queue from the rings, which hold live records alone, and so sheds the stale
// entries. The rings are walked name by name, hence the sort. The caller holds mu_.
void Recorder::CompactOrder() {
  std::vector<Entry> live;
  live.reserve(count_);
  for (const auto& [name, ring] : rings_) {
    for (const auto& r : ring) live.push_back(Entry{r->seq, r->log.at, name});
  }
  std::sort(live.begin(), live.end());
  order_.assign(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
}

std::string Recorder::Add(RequestLog rec) {
  const InspectorSettingsView s = settings();
  if (s->mode == InspectorMode::kOff) return {};
  auto stored = std::make_unique<Stored>();
  stored->log = std::move(rec);
  NewID(stored->log.id);
  // Copied before the record is moved into Store, after which it may already be evicted by another
  // thread.
  std::string id = stored->log.id;
  Store(std::move(stored), *s);
  return id;
}

void Recorder::Add(std::unique_ptr<StoredLog> rec) {
  const InspectorSettingsView s = settings();
  if (s->mode == InspectorMode::kOff) {
    // With the inspector off the record goes back to this thread's spares and gets no id.
    KeepSpare(std::move(rec));
    return;
  }
  NewID(rec->log.id);
  Store(std::move(rec), *s);
}

void Recorder::Store(std::unique_ptr<Stored> stored, const InspectorSettings& s) {
  // Outside the lock, so that the threads adding records hold it as briefly as possible: the
  // clock, and the sink's copy.
  const Clock::time_point now = now_();
  // Pairs with the release store in SetSink, and spares the metadata copy when no sink is set.
  const bool sink = has_sink_.load(std::memory_order_acquire);
  RequestLog meta;
  if (sink) meta = Metadata(stored->log);
  std::unique_ptr<Stored> evicted;
  {
    std::lock_guard lock(mu_);
    DropExpired(now, s.ttl);
    // Numbered under the lock, so the queue and the rings both grow in the order of these numbers,
    // which the checks on a ring's front depend on.
    stored->seq = next_seq_++;
    order_.push_back(Entry{stored->seq, stored->log.at, stored->log.name});
    // The name is read here and for the queue entry above before the next line moves the record
    // away.
    Ring& ring = rings_[stored->log.name];
    ring.push_back(std::move(stored));
    ++count_;
    // A name keeps its newest records. The one that makes room is kept for a new record after
    // the lock.
    const auto keep = static_cast<std::size_t>(std::max(s.per_route, 1));
    if (ring.size() > keep) {
      evicted = std::move(ring.front());
      ring.pop_front();
      --count_;
    }
    // Runs when per_route was lowered: going from 100 to 10, the new record makes 101, one is
    // evicted above and 90 are freed here.
    while (ring.size() > keep) {
      ring.pop_front();
      --count_;
    }
    while (count_ > kInspectorMaxRecords && DropOldest()) {
    }
    // A busy name trims its own ring but leaves entries in the queue. The count is within the
    // maximum by now, so at least half of the queue is stale when this runs.
    if (order_.size() > 2 * kInspectorMaxRecords) CompactOrder();
  }
  KeepSpare(std::move(evicted));
  if (sink) {
    std::shared_lock lock(sink_mu_);
    // Checked again because SetSink may have cleared it since the flag was read. The lock is
    // shared, so threads can be inside the sink at once, and a sink that called SetSink would
    // deadlock.
    if (sink_) (void)sink_(std::move(meta));
  }
}

std::vector<RequestLog> Recorder::Recent(const std::vector<std::string>& names,
                                         std::size_t n) const {
  // A set, so a name given twice does not list its records twice.
  const std::set<std::string_view> wanted(names.begin(), names.end());
  std::vector<const Stored*> found;
  // Held until the copies are made, because found points into the rings.
  std::lock_guard lock(mu_);
  for (auto name : wanted) {
    auto it = rings_.find(std::string(name));
    if (it == rings_.end()) continue;
    const Ring& ring = it->second;
    std::size_t taken = 0;
    // n per name is enough for any merge. With n = 2 and rings ending in 3, 5 and 1, 4, the four
    // are sorted to 5, 4, 3, 1 and cut to 5, 4.
    for (auto r = ring.rbegin(); r != ring.rend() && taken < n; ++r, ++taken) {
      found.push_back(r->get());
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Stored* a, const Stored* b) { return a->seq > b->seq; });
  if (found.size() > n) found.resize(n);
  std::vector<RequestLog> out;
  out.reserve(found.size());
  for (const Stored* r : found) {
    RequestLog copy = r->log;
    copy.req_body.clear();
    copy.resp_body.clear();
    out.push_back(std::move(copy));
  }
  return out;
}

// Searches just the given names, so an id recorded under another name is reported as not found.
// The result is a copy and outlives the eviction of the record.
std::optional<RequestLog> Recorder::ByID(std::string_view id,
                                         const std::vector<std::string>& names) const {
  std::lock_guard lock(mu_);
  for (const auto& name : names) {
    auto it = rings_.find(name);
    if (it == rings_.end()) continue;
    for (const auto& r : it->second) {
      if (r->log.id == id) return r->log;
    }
  }
  return std::nullopt;
}

void Recorder::SetSink(InspectorSink sink) {
  // Waits for sink calls in progress, so the old sink is no longer running when this returns.
  std::unique_lock lock(sink_mu_);
  sink_ = std::move(sink);
  has_sink_.store(static_cast<bool>(sink_), std::memory_order_release);
}

std::size_t Recorder::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Returns the id of the new record, which is empty when the inspector is off. Lookup, tunnel and
// syntax errors come back before a stream is opened, and a failed exchange leaves no record.
net::Task<base::Result<std::string>> ReplayRequest(Relay& relay, std::string id,
                                                   std::vector<std::string> names,
                                                   std::optional<ReplayOverride> override,
                                                   base::Duration timeout) {
  Recorder& recorder = relay.inspector();
  const auto rec = recorder.ByID(id, names);
  if (!rec) co_return base::Fail(kRequestNotFound);
  std::string method = rec->method;
  std::string path = rec->path;
  http::Header header = rec->req_headers;
  std::string body = rec->req_body;
  if (override) {
    if (!override->method.empty()) method = override->method;
    if (!override->path.empty()) path = override->path;
    if (override->header) header = *override->header;
    // Unlike method and path, an empty body in the override does replace the recorded one.
    body = override->body;
  }

  const std::shared_ptr<Tunnel> t = relay.registry().Lookup(rec->name);
  // The tunnel is looked up anew, as it may have closed since the recording or the name may now
  // belong to a TCP or UDP tunnel.
  if (!t || t->tcp || t->udp || !t->session || t->SessionClosed())
    co_return base::Fail(kRouteOffline);
  const std::string route = t->route.empty() ? t->public_name : t->route;

  // The request line and head, built and checked before anything reaches the agent.
  if (!IsToken(method)) co_return base::Fail("net/http: invalid method " + base::Quote(method));
  // Scheme and name just complete the URL for parsing; what goes on the wire is the target taken
  // from it.
  auto url = base::ParseURL("http://" + rec->name + path);
  if (!url) co_return base::Fail(url.error());
  std::string target = url->RequestURI();
  if (target.empty()) target = "/";
  if (!target.starts_with("/") && target != "*") {
    co_return base::Fail("replay: invalid request path " + base::Quote(path));
  }
  // A recorded Content-Length would misstate an overridden body, so the framing fields go before
  // the new ones are written.
  for (auto name : kReplayFraming) header.Del(name);
  for (const auto& f : header.fields()) {
    if (!IsToken(f.name)) {
      co_return base::Fail("net/http: invalid header field name " + base::Quote(f.name));
    }
    // A line break would end the field early and turn the rest of its value into further header
    // lines.
    if (HasLineBreakOrNUL(f.value)) {
      co_return base::Fail("net/http: invalid header field value for " + base::Quote(f.name));
    }
  }
  const std::string host = rec->host.empty() ? rec->name : rec->host;
  if (HasLineBreakOrNUL(host)) co_return base::Fail("net/http: invalid Host header");
  std::string wire = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  http::AppendHeader(wire, header);
  wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  wire += body;

  const Clock::time_point at = relay.Now();
  // The record's time comes from the relay's clock, its duration from a steady one, which clock
  // adjustments do not disturb.
  const auto started = std::chrono::steady_clock::now();
  // The limit covers opening the stream too: an agent that stops acknowledging streams or
  // answering cannot hold the caller.
  auto answer = co_await net::WithTimeout(
      timeout, OpenAndExchange(t->session, route + "\n", std::move(wire), method == "HEAD"));
  if (!answer) co_return base::Fail(answer.error());

  const InspectorSettingsView s = recorder.settings();
  RequestLog out;
  out.name = rec->name;
  out.host = rec->host;
  out.account_id = rec->account_id;
  out.route = route;
  out.at = at;
  out.method = method;
  out.path = path;
  out.status = answer->status;
  out.dur = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
  out.remote_ip = "replay";
  out.replayed = true;
  // The headers may come from the caller's override, so they are redacted before they are stored,
  // as are those of the answer.
  out.req_headers = RedactInspectorHeaders(header, s->redact);
  out.resp_headers = RedactInspectorHeaders(answer->header, s->redact);
  // A caller-supplied body may be long: the record keeps what the inspector keeps of any body.
  out.req_trunc = body.size() > kInspectorBodyLimit;
  if (out.req_trunc) body.resize(kInspectorBodyLimit);
  out.req_body = std::move(body);
  // Exchange reads up to one byte past the limit, and that byte is what makes this true.
  out.resp_trunc = answer->body.size() > kInspectorBodyLimit;
  if (out.resp_trunc) answer->body.resize(kInspectorBodyLimit);
  out.resp_body = std::move(answer->body);
  co_return recorder.Add(std::move(out));
}

}  // namespace zolmer::relay
