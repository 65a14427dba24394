#pragma once

// The privacy worker: the background loop of the hosted modes that runs due export and deletion
// jobs, one at a time, over any PrivacyRepository.

#include <functional>
#include <string_view>
#include <vector>

#include "account/store.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace zolmer::account {

// The outcomes a pass reports: a job ran to completion, or the pass failed (a job's run, its
// claim, or an ended context). A pass that found nothing due ("idle") is not reported.
inline constexpr std::string_view kPrivacyOutcomeProcessed = "processed";
inline constexpr std::string_view kPrivacyOutcomeRetryOrFailed = "retry_or_failed";

using PrivacyErrorCallback = std::function<void(const base::Error&)>;
using PrivacyOutcomeObserver = std::function<void(std::string_view outcome)>;

// Runs one pass at once and one after each tick of interval (1 second when not positive) until
// ctx ends, then returns. A pass calls ProcessNextPrivacyJob once with the current UTC time;
// every observer hears its outcome unless nothing was due, and on_error (may be empty) gets the
// error of every failed pass. A pass longer than the interval is followed by the next at once;
// missed ticks are not made up. The worker never stops on an error.
void RunPrivacyWorker(const base::Context& ctx, PrivacyRepository& repo, base::Duration interval,
                      PrivacyErrorCallback on_error = {},
                      std::vector<PrivacyOutcomeObserver> observers = {});

}  // namespace zolmer::account
