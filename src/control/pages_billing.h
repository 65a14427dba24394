#pragma once
// Pieces of the billing page and the payment webhook that need no server.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/store.h"
#include "base/time.h"
#include "tmpl/value.h"

namespace zolmer::control {

// One column of the bandwidth chart.
struct MonthUsage {
  std::string Label;  // "Jan", "Feb", ...
  std::string Month;  // "YYYY-MM" in UTC
  std::int64_t Bytes = 0;
  std::int64_t Pct = 0;  // of the chart's largest month
  bool Now = false;      // the current month
};
tmpl::Value ToValue(const MonthUsage& m);

// The last count months of the account's traffic up to the month of now, oldest first.
std::vector<MonthUsage> UsageHistory(account::Store& store, std::string_view account_id, int count,
                                     base::Time now);

// The billing status of a provider subscription status ("trialing" is "trial", ...; anything
// the table does not know is "grace").
std::string StripeBillingStatus(std::string_view provider_status);

}  // namespace zolmer::control
