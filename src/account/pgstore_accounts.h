#pragma once

// The row forms of workspaces and keys that every PgStore read shares: the select lists, their
// scanners, and the expression of a workspace's effective plan. Also the checks every text passes
// before it is bound: libpq passes parameters as C strings, so a NUL would silently cut a value,
// and the server refuses text that is not valid UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "account/pgconn.h"
#include "account/records.h"
#include "base/error.h"

namespace zolmer::account::pgsql {

// The plan of product "tunnels" of the accounts row `alias` at the time in parameter $now_param:
// the subscription's plan while it is in force, "free" once it lapsed, and the row's own plan
// when the workspace has no subscription of that product.
std::string EffectivePlanSQL(std::string_view alias, int now_param);

// The twelve account values ScanAccount reads, of the accounts row `alias`; the plan is
// EffectivePlanSQL at parameter $now_param.
std::string AccountColumnsSQL(std::string_view alias, int now_param);
inline constexpr int kAccountColumns = 12;
base::Result<Account> ScanAccount(const PgRows& rows, int row, int first_col = 0);

// The thirteen key values ScanKey reads, of the api_keys row `alias`, each named as its column.
std::string KeyColumnsSQL(std::string_view alias);
inline constexpr int kKeyColumns = 13;
base::Result<Key> ScanKey(const PgRows& rows, int row, int first_col = 0);

// A text[] value as the server writes it ("{a,\"b c\"}"); a NULL element is an error.
base::Result<std::vector<std::string>> ParseTextArray(std::string_view text);
// The literal of a text[] parameter.
std::string TextArray(const std::vector<std::string>& values);

// Whether the text can be bound as it is: valid UTF-8 without NUL.
bool Bindable(std::string_view text);

}  // namespace zolmer::account::pgsql
