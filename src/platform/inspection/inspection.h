#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::inspection {

// The metadata of one request recorded for the request inspector: never headers or bodies.
struct Event {
  std::string id;
  std::string account_id;
  std::string name;  // the public name
  std::string route;
  std::string host;
  std::string method;
  std::string path;
  std::string remote_ip;
  base::Time at;          // when the request came
  base::Time expires_at;  // after this it is no longer shown
  int status = 0;
  base::Duration duration{};
  bool websocket = false;
  bool replayed = false;

  friend bool operator==(const Event&, const Event&) = default;
};

// Durable inspector metadata (the PostgreSQL store implements it).
class Repository {
 public:
  virtual ~Repository() = default;
  // The event of the workspace with that id, when its public name is one of names and it has not
  // expired.
  virtual base::Result<std::optional<Event>> InspectorMetadataByID(
      const base::Context& ctx, std::string_view account_id, std::string_view event_id,
      const std::vector<std::string>& names) = 0;
  // The workspace's unexpired events of those names, newest first, at most limit.
  virtual base::Result<std::vector<Event>> RecentInspectorMetadata(
      const base::Context& ctx, std::string_view account_id, const std::vector<std::string>& names,
      int limit) = 0;
  // Stores the event; an id already stored is ignored, so a retry never duplicates.
  virtual base::Result<void> StoreInspectorMetadata(const base::Context& ctx,
                                                    const Event& event) = 0;
};

// Outcome names passed to Dispatcher::observe.
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kRetryExhaustedDrop = "retry_exhausted_drop";
inline constexpr std::string_view kQueueFullDrop = "queue_full_drop";

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr int kMaxAttempts = 5;

// Dispatcher takes events from the relay's request path without ever blocking it and writes them
// one at a time from a single writer (Run), retrying a failing store a few times; when it cannot
// keep up it drops events and says so through observe.
class Dispatcher {
 public:
  using Observe = std::function<void(std::string_view outcome)>;

  Dispatcher(std::shared_ptr<Repository> repository, Observe observe,
             std::size_t capacity = kQueueCapacity);

  // Queues the event without waiting; false (and "queue_full_drop") when the queue is full. Safe
  // from any number of threads.
  bool Submit(Event event);

  // Stores queued events in order until ctx ends; events still queued then are abandoned. Run it
  // on one thread of its own.
  void Run(const base::Context& ctx);

  std::shared_ptr<Repository> repository;
  // Called from Submit's callers and from Run's thread: it must be safe for concurrent use.
  Observe observe;
  // The first wait between attempts (0 or less means 1 second); each later wait doubles, up to a
  // minute.
  base::Duration retry_delay = std::chrono::seconds(1);

 private:
  std::optional<Event> Next(const base::Context& ctx);
  void Store(const base::Context& ctx, const Event& event);
  void Report(std::string_view outcome) const;

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Event> queue_;
};

// A dispatcher with a queue of 4096 events and a first retry delay of one second.
std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Repository> repository,
                                          Dispatcher::Observe observe);

}  // namespace zolmer::platform::inspection
