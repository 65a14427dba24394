/*
 * Carries times between the application and PostgreSQL's text form. Outgoing values are formatted
 * as RFC 3339, and incoming text is reshaped into RFC 3339 so that one parser can read it.
 * ReadTime settles NULL first and leaves the rest to ParseTime, whose failures quote the offending
 * text.
 */
#include "account/pgstore_sql.h"

#include <fmt/format.h>

#include "base/strconv.h"

namespace zolmer::account::pgsql {
namespace {

base::Error BadTime(std::string_view text) {
  return base::Error::New(fmt::format("postgres: unexpected time value {:?}", text));
}

}  // namespace

base::Context OperationContext() {
  return base::Context::Background().WithTimeout(kOperationTimeout);
}

PgParam Time(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return base::FormatRFC3339Nano(t);
}

base::Result<base::Time> ParseTime(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS[.ffffff]+00[:MM]": the offset is always +00 under TimeZone UTC, but a
  // different offset is honoured rather than misread.
  if (text.size() < 22 || text[10] != ' ') return base::Fail(BadTime(text));
  std::string rfc(text);
  rfc[10] = 'T';
  // The search runs from the end because the date has hyphens too. In "2030-01-01 00:00:00+00" the
  // sign is at 19, right after the seconds; anything earlier belongs to the date, so the offset is
  // missing.
  const auto sign = rfc.find_last_of("+-");
  if (sign == std::string::npos || sign < 19) return base::Fail(BadTime(text));
  if (rfc.size() - sign == 3) rfc += ":00";  // "+00" -> "+00:00"
  auto t = base::ParseRFC3339(rfc);
  if (!t) return base::Fail(BadTime(text));
  return *t;
}

base::Result<base::Time> ReadTime(const PgRows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return base::Time{};
  return ParseTime(rows.Text(row, col));
}

}  // namespace zolmer::account::pgsql
