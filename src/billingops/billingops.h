#pragma once

// The `billing-reconcile` command: writes one operator-supplied subscription snapshot, the
// provider's authoritative state, into the store.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/billing/billing.h"

namespace zolmer::billingops {

// The largest snapshot document read.
inline constexpr std::size_t kMaxInput = 1 << 20;

// Decodes one strict JSON subscription (unknown keys refused), checks it, writes it with
// ReconcileBillingSubscription and returns the row read back.
base::Result<platform::billing::Subscription> Reconcile(const base::Context& ctx,
                                                        platform::billing::Repository& repo,
                                                        std::string_view input);

struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Reads standard input, at most max bytes.
  std::function<base::Result<std::string>(std::size_t max)> read_stdin;
};

// Runs the command on the arguments after its name; the error is the command's failure.
base::Result<void> Run(const std::vector<std::string>& args, const Output& output);

// The command entry: prints a failure as "zolmer billing-reconcile: <error>" on standard error
// and returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace zolmer::billingops
