#pragma once

// A small layer over libpq: one connection, its results and its errors. Statements are fixed
// texts with positional parameters, prepared once per connection; scripts of several statements
// go by the simple query protocol. Every call takes a base::Context: the socket is polled, and a
// context that ends cancels the running statement on the server.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace zolmer::account {

// A statement parameter in text form; nullopt is SQL NULL.
using PgParam = std::optional<std::string>;
using PgParams = std::vector<PgParam>;

// The error category of server errors: the code's value is the SQLSTATE read as a base-36 number,
// so errors can be told apart by their condition (PgSqlState gives the text back).
const std::error_category& PgErrorCategory();
// The SQLSTATE of a server error ("23505"), or empty for any other error.
std::string PgSqlState(const base::Error& err);
// SQLSTATE of a unique violation, a check violation and a foreign-key violation.
inline constexpr std::string_view kPgUniqueViolation = "23505";
inline constexpr std::string_view kPgCheckViolation = "23514";
inline constexpr std::string_view kPgForeignKeyViolation = "23503";

// The rows and command tag of one statement, in text format.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(pg_result* res);
  PgRows(PgRows&&) noexcept;
  PgRows& operator=(PgRows&&) noexcept;
  ~PgRows();

  int Size() const;
  int Columns() const;
  bool IsNull(int row, int col) const;
  // The text of a field; empty for NULL.
  std::string_view Text(int row, int col) const;
  std::string Str(int row, int col) const { return std::string(Text(row, col)); }
  base::Result<std::int64_t> Int(int row, int col) const;
  bool Bool(int row, int col) const { return Text(row, col) == "t"; }
  // The server's command tag, such as "SELECT 1" or "INSERT 0 1".
  std::string CommandTag() const;
  // The number of rows the statement touched (from the command tag).
  std::int64_t Affected() const;

 private:
  pg_result* res_ = nullptr;
};

// Observes every statement of a connection (the slow-query log).
class PgQueryTracer {
 public:
  virtual ~PgQueryTracer() = default;
  struct Trace {
    std::chrono::steady_clock::time_point start;
    std::string_view sql;
  };
  virtual Trace TraceQueryStart(std::string_view sql) {
    return {std::chrono::steady_clock::now(), sql};
  }
  // command_tag is empty when the statement failed; err is then set.
  virtual void TraceQueryEnd(const Trace& trace, std::string_view command_tag,
                             const std::optional<base::Error>& err) = 0;
};

// How to open a connection.
struct PgConnConfig {
  // A URL (postgres://...) or a keyword DSN ("host=... dbname=...").
  std::string dsn;
  // Run-time parameters sent with the start-up packet ("-c name=value" in options).
  std::vector<std::pair<std::string, std::string>> params;
  // Bound on opening when the caller's context has none and the DSN names no connect_timeout.
  std::chrono::seconds connect_timeout{10};
  std::shared_ptr<PgQueryTracer> tracer;
};

// Checks that a DSN parses; the error is libpq's text with the words it quotes left out, since
// they may be the password.
base::Result<void> PgCheckDSN(const std::string& dsn);

// One open connection. Not safe for concurrent use.
class PgConn {
 public:
  static base::Result<std::unique_ptr<PgConn>> Open(const base::Context& ctx,
                                                    const PgConnConfig& config);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with positional parameters ($1, $2, ...), prepared on first use.
  base::Result<PgRows> Exec(const base::Context& ctx, std::string_view sql,
                            const PgParams& params = {});
  // Runs a script of one or more statements without parameters (simple query protocol); the
  // result of the last statement is returned.
  base::Result<PgRows> ExecScript(const base::Context& ctx, std::string_view script);

  // Whether the connection is unusable: the server went away or a call was abandoned mid-way.
  bool Broken() const;
  // Whether a transaction is open (or failed and not yet ended).
  bool InTransaction() const;
  // Whether the server sent something on an idle connection (typically a termination notice or
  // the end of the stream); such a connection should not be lent out.
  bool IdleInputPending();

  std::chrono::steady_clock::time_point created() const { return created_; }
  // The process id of the server backend (for pg_cancel_backend and tests).
  int BackendPid() const;

 private:
  explicit PgConn(pg_conn* conn, std::shared_ptr<PgQueryTracer> tracer);
  // Waits for the result of a sent request; collects every result, keeping the last or the first
  // error.
  base::Result<PgRows> Await(const base::Context& ctx);
  base::Result<PgRows> Traced(std::string_view sql, base::Result<PgRows> result,
                              const PgQueryTracer::Trace& trace);
  base::Result<void> WaitSocket(const base::Context& ctx, bool for_write);
  void Cancel();

  pg_conn* conn_;
  std::shared_ptr<PgQueryTracer> tracer_;
  std::map<std::string, std::string, std::less<>> prepared_;
  std::uint64_t statements_ = 0;
  bool broken_ = false;
  std::chrono::steady_clock::time_point created_;
};

}  // namespace zolmer::account
