/*
 * Talks to PostgreSQL through libpq's asynchronous calls, so that a context can stop a connect or
 * a statement while it waits on the socket. Open drives the handshake and hands back a connection
 * in non-blocking mode. Exec and ExecScript send a statement, and Await flushes it, reads its
 * results to the end and turns them into rows or an error, with Traced reporting the outcome. A
 * wait that cannot end cleanly sets broken_, after which both refuse to run. Server errors carry
 * their SQLSTATE packed into an error code, which PgSqlState unpacks.
 */
#include "account/pgconn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "base/strconv.h"

namespace zolmer::account {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to report back before its connection is given up.
constexpr auto kCancelDrain = std::chrono::seconds(5);
// Polling slice: how quickly a cancelled context is noticed while the socket is quiet.
constexpr int kPollSliceMs = 20;

// Whether the text is a SQLSTATE: five digits or upper-case letters. Only such a code fits the
// error code's value; anything else a server sends is kept as text alone.
bool ValidSqlState(std::string_view state) {
  return state.size() == 5 && std::ranges::all_of(state, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// Reads the state as a five-digit base-36 number, with A to Z standing for 10 to 35. The largest,
// "ZZZZZ", is 60466175 and fits an int. "22021" becomes 2*1679616 + 2*46656 + 0 + 2*36 + 1 =
// 3452617. Any other character would count as 0 and not survive decoding, so server text must pass
// ValidSqlState first.
int EncodeSqlState(std::string_view state) {
  int v = 0;
  for (char c : state) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
    v = v * 36 + d;
  }
  return v;
}

std::string DecodeSqlState(int v) {
  // Filled from the right over a row of zeros, so leading zeros come back: 72 gives '0', then '2',
  // and ends as "00020".
  std::string s(5, '0');
  for (int i = 4; i >= 0; --i) {
    int d = v % 36;
    v /= 36;
    s[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  }
  return s;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "postgres"; }
  std::string message(int v) const override { return "SQLSTATE " + DecodeSqlState(v); }
};

std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The message for a connection string that does not parse. libpq quotes the part where it
// stopped, which may be the password or a piece of it ('invalid percent-encoded token: "s3cr%t"',
// 'invalid connection option "half"'), and the message reaches logs and the terminal. Quoted
// separators of the message's own ('missing "=" after ...') stay; from the first other quote to
// the last one, which may hold quotes of its own, the text is left out.
std::string DSNParseError(char* err) {
  // libpq leaves the message null when it ran out of memory while parsing.
  if (err == nullptr) return "invalid connection string";
  const std::string msg = TrimNewlines(err);
  PQfreemem(err);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = msg.find('"', pos);
    // Without a complete pair of quotes the loop ends, and the append below adds the remaining
    // text.
    const std::size_t close = open == std::string::npos ? open : msg.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view word(msg.data() + open + 1, close - open - 1);
    // Copies up to and including the opening quote, so both branches only add what follows it.
    // 'invalid connection option "half"' comes out as 'invalid connection option "..."'.
    out.append(msg, pos, open + 1 - pos);
    if (word == "=" || word == ":" || word == "/" || word == "]") {
      out.append(word).push_back('"');
      pos = close + 1;
      continue;
    }
    out.append("...\"");
    pos = msg.rfind('"') + 1;
    break;
  }
  out.append(msg, pos);
  return out;
}

// A null connection is what libpq returns when it could not allocate one, hence the fixed text for
// it.
base::Error ConnError(pg_conn* conn) {
  std::string msg = conn ? TrimNewlines(PQerrorMessage(conn)) : "out of memory";
  if (msg.empty()) msg = "connection failed";
  return base::Error::New(std::move(msg));
}

// Builds the error from the result's own fields, which belong to the result, so this must run
// before PQclear. Without a usable state or primary message it falls back to the result's whole
// message, then to the connection's, and the error then carries no SQLSTATE.
base::Error ResultError(pg_result* res, pg_conn* conn) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (state == nullptr || primary == nullptr || !ValidSqlState(state)) {
    std::string msg = TrimNewlines(PQresultErrorMessage(res));
    if (msg.empty()) return ConnError(conn);
    return base::Error::New(std::move(msg));
  }
  std::string msg =
      std::string(severity ? severity : "ERROR") + ": " + primary + " (SQLSTATE " + state + ")";
  return base::Error::FromCode(std::error_code(EncodeSqlState(state), PgErrorCategory()),
                               std::move(msg));
}

}  // namespace

// Error categories compare by address, so encoding and PgSqlState must share this one instance.
const std::error_category& PgErrorCategory() {
  static const Category category;
  return category;
}

// Gives an empty string for errors that did not come with a SQLSTATE, such as timeouts or lost
// connections.
std::string PgSqlState(const base::Error& err) {
  std::error_code code = err.code();
  if (code.category() != PgErrorCategory()) return "";
  return DecodeSqlState(code.value());
}

// Takes ownership of the result, which the destructor or a later move assignment clears.
PgRows::PgRows(pg_result* res) : res_(res) {}
PgRows::PgRows(PgRows&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}
PgRows::~PgRows() {
  if (res_) PQclear(res_);
}

int PgRows::Size() const { return res_ ? PQntuples(res_) : 0; }
int PgRows::Columns() const { return res_ ? PQnfields(res_) : 0; }
bool PgRows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
// The view points into the result and is valid only while this object still holds it. NULL and an
// empty string both give an empty view; IsNull tells them apart.
std::string_view PgRows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<std::size_t>(PQgetlength(res_, row, col)));
}
base::Result<std::int64_t> PgRows::Int(int row, int col) const {
  return base::ParseInt(Text(row, col));
}
std::string PgRows::CommandTag() const { return res_ ? PQcmdStatus(res_) : ""; }
// libpq gives the count as text, "3" for the tag "INSERT 0 3", and an empty string for commands
// that have no count, which becomes 0.
std::int64_t PgRows::Affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_);
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

// Only parses the string; no connection is attempted.
base::Result<void> PgCheckDSN(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) return base::Fail(DSNParseError(err));
  PQconninfoFree(opts);
  return {};
}

PgConn::PgConn(pg_conn* conn, std::shared_ptr<PgQueryTracer> tracer)
    : conn_(conn), tracer_(std::move(tracer)), created_(Clock::now()) {}

PgConn::~PgConn() {
  if (conn_) PQfinish(conn_);
}

base::Result<std::unique_ptr<PgConn>> PgConn::Open(const base::Context& ctx,
                                                   const PgConnConfig& config) {
  char* perr = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(config.dsn.c_str(), &perr);
  if (parsed == nullptr) return base::Fail(DSNParseError(perr));
  std::string options;
  std::optional<long> dsn_timeout;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    // Options the string does not set have a null value.
    if (o->val == nullptr) continue;
    std::string_view k(o->keyword);
    if (k == "options") options = o->val;
    if (k == "connect_timeout") dsn_timeout = std::strtol(o->val, nullptr, 10);
  }
  PQconninfoFree(parsed);
  // The options passed below replace those in the connection string, so the two are merged here.
  // "-c a=1" in the string and a parameter b=2 give "-c a=1 -c b=2".
  for (const auto& [name, value] : config.params) {
    if (!options.empty()) options += ' ';
    options += "-c " + name + "=" + value;
  }

  const char* keys[] = {"dbname", "options", nullptr};
  const char* vals[] = {config.dsn.c_str(), options.c_str(), nullptr};
  // The final 1 lets libpq expand dbname as a full connection string; later keywords then override
  // what it contains.
  pg_conn* raw = PQconnectStartParams(keys, vals, 1);
  // Wrapped before the status check so that each return below, failed or not, releases the handle
  // through PQfinish.
  auto conn = std::unique_ptr<PgConn>(new PgConn(raw, config.tracer));
  if (raw == nullptr || PQstatus(raw) == CONNECTION_BAD) return base::Fail(ConnError(raw));

  // libpq leaves time limits of an asynchronous connect to its caller.
  std::chrono::seconds limit = config.connect_timeout;
  // A positive timeout in the connection string wins over the configured one, with a floor of two
  // seconds: 1 becomes 2, while 0 or less keeps the configured limit.
  if (dsn_timeout && *dsn_timeout > 0) limit = std::chrono::seconds(std::max(2L, *dsn_timeout));
  base::Context open_ctx = ctx.WithDeadline(Clock::now() + limit);
  // libpq asks that the first wait be for writing, before PQconnectPoll has been called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::Fail(ConnError(raw));
    if (auto w = conn->WaitSocket(open_ctx, st == PGRES_POLLING_WRITING); !w) {
      // Only the connect limit has run out here, not the caller's own context, so the error names
      // the timeout.
      if (!ctx.Err() && open_ctx.Err()) return base::Fail("connect: timeout expired");
      return base::Fail(w.error());
    }
    st = PQconnectPoll(raw);
  }
  // From here on sends may leave data in libpq's buffer, which is why Await starts by flushing.
  if (PQsetnonblocking(raw, 1) != 0) return base::Fail(ConnError(raw));
  // Server notices ("relation already exists, skipping") are not errors and are not shown.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  return conn;
}

bool PgConn::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

// Anything but idle counts, including a failed transaction, a running statement and the unknown
// state of a bad connection.
bool PgConn::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

int PgConn::BackendPid() const { return PQbackendPID(conn_); }

// Checks without waiting whether an unused connection has something to read, such as the server
// closing it. The input is consumed so that libpq can notice a closed connection. A missing socket
// or a failed poll also gives true.
bool PgConn::IdleInputPending() {
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return true;
  int n = ::poll(&p, 1, 0);
  if (n == 0) return false;
  PQconsumeInput(conn_);
  return true;
}

// Waits until the socket is ready, the context ends or poll fails. The socket is looked up on each
// call because it can change between steps of a connect.
base::Result<void> PgConn::WaitSocket(const base::Context& ctx, bool for_write) {
  const int fd = PQsocket(conn_);
  if (fd < 0) return base::Fail(ConnError(conn_));
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    int slice = kPollSliceMs;
    if (auto dl = ctx.Deadline()) {
      // Rounded up so that a remainder below a millisecond waits 1 ms instead of spinning on 0.
      // With 45 ms left the slices are 20, 20 and 5; a passed deadline gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
    }
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, slice);
    // Hang-ups and socket errors count as ready too; the libpq call that follows reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Fail(base::Error::New("poll failed"));
  }
}

// Only asks the server to stop, over a separate connection. The statement may still finish first,
// so Await must go on reading its results either way.
void PgConn::Cancel() {
  PGcancel* c = PQgetCancel(conn_);
  if (c == nullptr) return;
  char buf[256];
  PQcancel(c, buf, sizeof buf);
  PQfreeCancel(c);
}

// Sees a sent statement through to its end. Results are read until PQgetResult returns null, which
// libpq requires before the next command; leaving earlier goes through abandon, which marks the
// connection broken because unread results may remain.
base::Result<PgRows> PgConn::Await(const base::Context& ctx) {
  std::optional<base::Error> ctx_err;
  base::Context wait_ctx = ctx;
  auto abandon = [&](const base::Error& why) -> base::Result<PgRows> {
    broken_ = true;
    return base::Fail(why);
  };
  // A context that ends cancels the statement; the connection then waits a bounded time for the
  // server to report back so that it can be reused.
  auto on_wait_error = [&](const base::Error& err) -> std::optional<base::Result<PgRows>> {
    if (ctx_err || !ctx.Err()) return abandon(ctx_err.value_or(err));
    ctx_err = *ctx.Err();
    Cancel();
    wait_ctx = base::Context::Background().WithTimeout(kCancelDrain);
    return std::nullopt;
  };
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return abandon(ConnError(conn_));
    if (auto w = WaitSocket(wait_ctx, true); !w) {
      if (auto r = on_wait_error(w.error())) return std::move(*r);
    }
  }
  std::optional<base::Error> first_err;
  PgRows last;
  for (;;) {
    // PQgetResult would block while libpq is busy, beyond the reach of the context, so input is
    // awaited here first.
    while (PQisBusy(conn_)) {
      if (auto w = WaitSocket(wait_ctx, false); !w) {
        if (auto r = on_wait_error(w.error())) return std::move(*r);
        continue;
      }
      if (PQconsumeInput(conn_) == 0) return abandon(ConnError(conn_));
    }
    pg_result* res = PQgetResult(conn_);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        // A script yields one result per statement; the assignment frees the previous one, so the
        // last is returned.
        last = PgRows(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(res);
        return abandon(base::Error::New("COPY is not supported"));
      default:
        // Later errors are dropped in favour of the first, but reading continues to the end.
        if (!first_err) first_err = ResultError(res, conn_);
        PQclear(res);
        break;
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  // Checked first because a cancelled statement usually reports a server error of its own, and the
  // caller should see why it was stopped. It holds even if the statement finished before the
  // cancel arrived.
  if (ctx_err) return base::Fail(*ctx_err);
  if (first_err) return base::Fail(*first_err);
  return last;
}

base::Result<PgRows> PgConn::Traced(std::string_view, base::Result<PgRows> result,
                                    const PgQueryTracer::Trace& trace) {
  if (tracer_) {
    if (result) {
      tracer_->TraceQueryEnd(trace, result->CommandTag(), std::nullopt);
    } else {
      tracer_->TraceQueryEnd(trace, "", result.error());
    }
  }
  return result;
}

// Runs one statement with parameters, preparing it on first use and reusing it by its exact text
// afterwards. Refusals for a broken connection or a NUL byte come before the trace starts, so the
// tracer does not see them.
base::Result<PgRows> PgConn::Exec(const base::Context& ctx, std::string_view sql,
                                  const PgParams& params) {
  if (Broken()) return base::Fail("conn closed");
  // Parameters go out as C strings: a NUL would cut the value short and the statement would run
  // on another value. The server takes no NUL in text either, and is answered as it would.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return base::Fail(base::Error::FromCode(
          std::error_code(EncodeSqlState("22021"), PgErrorCategory()),
          "ERROR: parameter $" + std::to_string(i + 1) + " contains a NUL byte (SQLSTATE 22021)"));
    }
  }
  PgQueryTracer::Trace trace{};
  if (tracer_) trace = tracer_->TraceQueryStart(sql);
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Names are never reused: a prepare abandoned by its context may still have completed.
    std::string name = "zs" + std::to_string(++statements_);
    std::string text(sql);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
      // A refused send does not by itself rule out further use; only a lost connection does.
      broken_ = PQstatus(conn_) != CONNECTION_OK;
      return Traced(sql, base::Fail(ConnError(conn_)), trace);
    }
    auto prepared = Await(ctx);
    if (!prepared) return Traced(sql, base::Fail(prepared.error()), trace);
    // Stored only after the server accepted it, so a failed prepare is tried again under a new
    // name on the next call.
    it = prepared_.emplace(std::move(text), std::move(name)).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer sends SQL NULL, while an empty string stays an empty string. The pointers
  // borrow from params.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The final 0 asks for results as text, which Text and Int rely on.
  if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 0) == 0) {
    broken_ = PQstatus(conn_) != CONNECTION_OK;
    return Traced(sql, base::Fail(ConnError(conn_)), trace);
  }
  return Traced(sql, Await(ctx), trace);
}

// Sends the text unprepared and without parameters, which lets it hold several statements
// separated by semicolons. The caller gets the last result, or the first error.
base::Result<PgRows> PgConn::ExecScript(const base::Context& ctx, std::string_view script) {
  if (Broken()) return base::Fail("conn closed");
  PgQueryTracer::Trace trace{};
  if (tracer_) trace = tracer_->TraceQueryStart(script);
  std::string text(script);
  if (PQsendQuery(conn_, text.c_str()) == 0) {
    broken_ = PQstatus(conn_) != CONNECTION_OK;
    return Traced(script, base::Fail(ConnError(conn_)), trace);
  }
  return Traced(script, Await(ctx), trace);
}

}  // namespace zolmer::account
