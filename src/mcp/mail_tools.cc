// The temporary-mail tools: inboxes through the mailbox API with the service-account token, and
// the wait that turns polling into one blocking call.
#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stop_token>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/json_text.h"
#include "mcp/tools.h"

namespace zolmer::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kDefaultLifetimeSeconds = 3600;
constexpr auto kDefaultWait = 90s;
constexpr auto kLongestWait = 300s;
// With the step and the cap below this gives sleeps of 1.5, 2.0, 2.5 s and so on; seven steps of
// 500 ms reach exactly 5 s, so the eighth sleep and those after it last 5 s.
constexpr base::Duration kFirstInterval = 1500ms;
constexpr base::Duration kIntervalStep = 500ms;
constexpr base::Duration kLongestInterval = 5s;

const char kInboxRequired[] = "inbox_id is required; create one with zolmer_create_inbox";

// Runs on the monotonic clock, so a change of the system time during a wait neither shortens nor
// stretches it.
class SteadyClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) override {
    // The mutex and condition variable are local and nobody notifies them; they exist only because
    // the stop-token form of wait_for needs them to sleep interruptibly.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token stop = ctx.StopToken();
    // The predicate is constantly false, so a spurious wakeup goes back to sleep; only the elapsed
    // time or a stop request ends the wait.
    cv.wait_for(lock, stop, d, [] { return false; });
    // Asked after the wait rather than taken from its result, so a stop that lands just as the
    // time runs out is still reported as a cancellation.
    if (stop.stop_requested()) return base::Fail(ctx.Err().value_or(base::kCanceled));
    return {};
  }
};

// A member that is absent, null or of another type reads as an empty string instead of failing the
// whole answer.
std::string StringMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

WaitClock& RealClock() {
  static SteadyClock clock;
  return clock;
}

// A message that is not an object, or whose receivedAt is missing, not a string or unparsable,
// gets the zero time. ReadInbox relies on that to sort it last and PickMessage to leave it out
// when a lower bound is set.
base::Time ReceivedAt(const Json& message) {
  if (!message.is_object()) return base::Time();
  auto it = message.find("receivedAt");
  if (it == message.end() || !it->is_string()) return base::Time();
  auto t = base::ParseRFC3339(it->get<std::string>());
  return t ? *t : base::Time();
}

// Returns the first match in the given order, which is the newest one for a list sorted by
// ReadInbox. The pointer refers into the caller's messages and lives no longer than they do.
const Json* PickMessage(std::span<const Json> messages, base::Time after,
                        std::string_view subject) {
  // Trimmed, so a subject of blanks alone means no filter. Lowercasing both sides makes " Verify "
  // match "Please verify your address"; only ASCII letters are folded.
  const std::string filter = base::ToLowerASCII(base::TrimSpace(subject));
  for (const Json& m : messages) {
    if (!after.IsZero()) {
      const base::Time at = ReceivedAt(m);
      // The bound is exclusive: a message received exactly at after is skipped, and so is an
      // undated one, since it cannot be shown to be newer.
      if (at.IsZero() || !(at > after)) continue;
    }
    if (!filter.empty()) {
      const auto it = m.is_object() ? m.find("subject") : m.end();
      if (it == m.end() || !it->is_string()) continue;
      if (base::ToLowerASCII(it->get<std::string>()).find(filter) == std::string::npos) continue;
    }
    return &m;
  }
  return nullptr;
}

base::Result<InboxSnapshot> ReadInbox(const base::Context& ctx, ControlPlane& api,
                                      const std::string& inbox_id) {
  // An empty id would leave a path that ends in the collection's slash and names no mailbox.
  if (base::TrimSpace(inbox_id).empty()) return base::Fail(kInboxRequired);
  auto body = api.Mail(ctx, "GET", "/api/v1/mailboxes/" + EscapeSegment(inbox_id), std::nullopt);
  if (!body) {
    if (ApiStatus(body.error()) == 404) {
      return base::Fail("no inbox " + base::Quote(inbox_id) +
                        " \u2014 it may have expired or been deleted; create a new one with "
                        "zolmer_create_inbox");
    }
    return base::Fail(body.error());
  }
  InboxSnapshot s;
  // An empty body is a success with blank fields and messages unset, which SnapshotText prints as
  // null rather than as an empty list.
  if (base::TrimSpace(*body).empty()) return s;
  auto parsed = ParseJson(*body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::JsonNotObject(*parsed, "mcp.mailboxAnswer"));
  base::JsonFields f(*parsed, "mailboxAnswer");
  if (const Json* mailbox = f.Object("mailbox")) {
    s.id = StringMember(*mailbox, "id");
    s.address = StringMember(*mailbox, "address");
    s.expires_at = StringMember(*mailbox, "expiresAt");
  }
  if (const Json* messages = f.Array("messages")) {
    // Moved out of the answer, which is ours and not read again: a copy of a message recurses once
    // per level of its nesting, and the control plane's answer decides how deep that is.
    auto& list = const_cast<Json*>(messages)->get_ref<Json::array_t&>();
    s.messages.emplace(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // Object and Array record a member of the wrong type in f instead of returning an error, so one
  // check after both reads covers them.
  if (f.error()) return base::Fail(*f.error());
  if (s.messages) {
    // Pairing each message with its time parses every timestamp once, not at each comparison of
    // the sort.
    std::vector<std::pair<base::Time, Json>> dated;
    dated.reserve(s.messages->size());
    // Reading m and moving it in one call works because std::move is only a cast; the message is
    // moved inside emplace_back, after ReceivedAt has returned.
    for (auto& m : *s.messages) dated.emplace_back(ReceivedAt(m), std::move(m));
    // Newest first; undated messages (the zero time) last, each group in the listed order.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Messages listed as 10:00, undated, 10:05 go back as 10:05, 10:00, undated.
    for (std::size_t i = 0; i < dated.size(); ++i) (*s.messages)[i] = std::move(dated[i].second);
  }
  return s;
}

// The object is put together by hand so that its members keep this order and the messages are
// written straight from the snapshot without a copy.
std::string SnapshotText(const InboxSnapshot& s) {
  std::string out = "{\n  \"id\": ";
  AppendIndented(out, Json(s.id), 1);
  out += ",\n  \"address\": ";
  AppendIndented(out, Json(s.address), 1);
  out += ",\n  \"expiresAt\": ";
  AppendIndented(out, Json(s.expires_at), 1);
  out += ",\n  \"messages\": ";
  if (s.messages) {
    AppendIndentedList(out, *s.messages, 1);
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

base::Result<std::string> CreateInbox(const base::Context& ctx, ControlPlane& api,
                                      std::string_view args) {
  std::int64_t lifetime = 0;
  std::string local_part;
  if (auto d = Decode(args,
                      [&](base::JsonFields& f) {
                        f.Int("lifetime_seconds", lifetime);
                        f.String("local_part", local_part);
                      });
      !d) {
    return base::Fail(d.error());
  }
  // Zero stands for both an absent lifetime and an explicit 0; other values go to the API as
  // given.
  if (lifetime == 0) lifetime = kDefaultLifetimeSeconds;
  Json body{{"lifetimeSeconds", lifetime}, {"visibility", "private"}};
  if (!local_part.empty()) body["localPart"] = local_part;
  auto answer =
      api.Mail(ctx, "POST", "/api/v1/mailboxes", base::JsonEncode(base::OrderedJson(body)));
  if (!answer) return base::Fail(answer.error());
  // Stays an empty object when the API answers with an empty body; the three members below then
  // come out as null.
  Json created = Json::object();
  if (!base::TrimSpace(*answer).empty()) {
    auto parsed = ParseJson(*answer);
    if (!parsed) return base::Fail(parsed.error());
    if (!parsed->is_object()) {
      return base::Fail(base::JsonNotObject(*parsed, "map[string]interface {}"));
    }
    created = std::move(*parsed);
  }
  // The members are moved, not copied, out of the answer (see ReadInbox).
  auto member = [&](const char* key) {
    // Moving empties the member inside created, so each key may be asked for only once.
    auto it = created.find(key);
    return it == created.end() ? Json() : std::move(*it);
  };
  Json result = Json::object();
  result["id"] = member("id");
  result["address"] = member("address");
  result["expiresAt"] = member("expiresAt");
  result["next"] = "Use this address, then call zolmer_wait_for_message with this id.";
  return Indented(result);
}

base::Result<std::string> ReadInboxTool(const base::Context& ctx, ControlPlane& api,
                                        std::string_view args) {
  std::string id;
  if (auto d = Decode(args, [&](base::JsonFields& f) { f.String("inbox_id", id); }); !d) {
    return base::Fail(d.error());
  }
  // There is no check of the id here because ReadInbox refuses an empty one itself.
  auto s = ReadInbox(ctx, api, id);
  if (!s) return base::Fail(s.error());
  return SnapshotText(*s);
}

base::Result<std::string> ListInboxes(const base::Context& ctx, ControlPlane& api,
                                      std::string_view) {
  auto body = api.Mail(ctx, "GET", "/api/v1/mailboxes", std::nullopt);
  if (!body) return base::Fail(body.error());
  return AnswerText(*body);
}

base::Result<std::string> DeleteInbox(const base::Context& ctx, ControlPlane& api,
                                      std::string_view args) {
  std::string id;
  if (auto d = Decode(args, [&](base::JsonFields& f) { f.String("inbox_id", id); }); !d) {
    return base::Fail(d.error());
  }
  // The body of the answer is not read; once the call succeeds, the result is built from the id in
  // the arguments.
  auto answer = api.Mail(ctx, "DELETE", "/api/v1/mailboxes/" + EscapeSegment(id), std::nullopt);
  if (!answer) return base::Fail(answer.error());
  return Indented(Json{{"deleted", true}, {"id", id}});
}

// Polls ReadInbox until PickMessage finds a match, an error occurs or the deadline passes. Time
// comes only from the clock argument, so a caller can supply another WaitClock.
base::Result<std::string> WaitForMessage(const base::Context& ctx, ControlPlane& api,
                                         std::string_view args, WaitClock& clock) {
  std::string id, after_text, subject;
  std::int64_t timeout_seconds = 0;
  if (auto d = Decode(args,
                      [&](base::JsonFields& f) {
                        f.String("inbox_id", id);
                        f.Int("timeout_seconds", timeout_seconds);
                        f.String("after", after_text);
                        f.String("subject_contains", subject);
                      });
      !d) {
    return base::Fail(d.error());
  }
  if (base::TrimSpace(id).empty()) return base::Fail(kInboxRequired);
  base::Duration timeout = kDefaultWait;
  // Zero and negative values keep the 90 s default, and 600 becomes 300 s. The cap is tested on
  // the plain count, before the conversion to Duration, so a huge number cannot overflow there.
  if (timeout_seconds > 0) {
    timeout = timeout_seconds >= kLongestWait.count() ? base::Duration(kLongestWait)
                                                      : std::chrono::seconds(timeout_seconds);
  }
  // The zero time means no lower bound, which is how PickMessage reads it.
  base::Time after;
  if (!base::TrimSpace(after_text).empty()) {
    auto parsed = base::ParseRFC3339(after_text);
    if (!parsed) {
      return base::Fail(base::Error::Prefix(
          "after must be an RFC3339 timestamp like 2026-08-26T10:00:00Z", parsed.error()));
    }
    after = *parsed;
  }
  const auto deadline = clock.Now() + timeout;
  base::Duration interval = kFirstInterval;
  for (;;) {
    // Reading comes before the deadline check, so mail that is already there is returned at once.
    // A failed read ends the wait; it is not retried.
    auto s = ReadInbox(ctx, api, id);
    if (!s) return base::Fail(s.error());
    if (s->messages) {
      // m points into s, so the reply has to be written before this turn of the loop ends and s is
      // destroyed.
      if (const Json* m = PickMessage(*s->messages, after, subject)) {
        // Written around the message rather than from a copy of it (see ReadInbox).
        std::string out = "{\n  \"address\": ";
        AppendIndented(out, Json(s->address), 1);
        out += ",\n  \"message\": ";
        AppendIndented(out, *m, 1);
        out += "\n}";
        return out;
      }
    }
    const base::Duration remaining = deadline - clock.Now();
    if (remaining <= base::Duration::zero()) {
      return base::Fail("no matching message arrived at " + s->address + " within " +
                        base::FormatDuration(timeout) +
                        ". The inbox is still live \u2014 check that the sender actually sent it, "
                        "then call this tool again with a longer timeout_seconds");
    }
    // Cutting the last sleep to the time left allows one more read at the deadline. With a 5 s
    // timeout and instant reads, the sleeps are 1.5, 2.0 and 1.5 s and the reads fall at 0, 1.5,
    // 3.5 and 5 s.
    if (auto slept = clock.Sleep(ctx, std::min(remaining, interval)); !slept) {
      return base::Fail(slept.error());
    }
    if (interval < kLongestInterval) interval += kIntervalStep;
  }
}

}  // namespace zolmer::mcp
