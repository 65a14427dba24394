#pragma once

// What every PgStore statement needs: parameters in the server's text form, times read back from
// result rows, and the bound on one store operation. Times travel as RFC 3339 text in UTC (the
// application pool sets TimeZone to UTC, so the server answers "2006-01-02 15:04:05.999999+00");
// the zero time is SQL NULL both ways.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/pgconn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::account::pgsql {

// How long one store operation may take when its interface passes no context; the server's
// statement timeout bounds each statement as well.
inline constexpr std::chrono::seconds kOperationTimeout{30};
base::Context OperationContext();

inline PgParam Text(std::string_view s) { return std::string(s); }
// SQL NULL for the empty text.
inline PgParam TextOrNull(std::string_view s) {
  return s.empty() ? PgParam{} : PgParam{std::string(s)};
}
inline PgParam Int(std::int64_t v) { return std::to_string(v); }
inline PgParam Bool(bool v) { return std::string(v ? "true" : "false"); }
// SQL NULL for the zero time.
PgParam Time(base::Time t);

// A timestamptz as the server writes it in UTC; the zero time for NULL. Unparsable text is an
// error, never a silent zero.
base::Result<base::Time> ParseTime(std::string_view text);
base::Result<base::Time> ReadTime(const PgRows& rows, int row, int col);

}  // namespace zolmer::account::pgsql
