#pragma once
// The sixteen tools of the MCP server: their table, the argument decoding they share, and the
// handlers, each one or more calls of the control plane.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "mcp/client.h"

namespace zolmer::mcp {

// A handler gets the raw JSON of the call's arguments (empty when there were none) and returns
// the result text.
using ToolHandler = std::function<base::Result<std::string>(const base::Context&, ControlPlane&,
                                                            std::string_view args)>;

struct ToolDef {
  std::string name;
  std::string description;
  base::Json input_schema;
  ToolHandler handler;
};

// The tools in the order they are listed and looked up.
const std::vector<ToolDef>& ToolTable();
// The first tool of that name, or nullptr.
const ToolDef* FindTool(std::string_view name);

// Reads the arguments through fields: empty or null arguments leave every field unset; member
// names match ignoring case. A failure reads "could not read the tool arguments: <why>".
base::Result<void> Decode(std::string_view args,
                          const std::function<void(base::JsonFields&)>& fields);

// One path segment with every byte but letters, digits and "-_.~$&+:=@" escaped.
std::string EscapeSegment(std::string_view id);

// The indented result text of a control-plane answer; an empty answer is "null".
base::Result<std::string> AnswerText(std::string_view body);

// The clock of a wait: tests drive it without sleeping.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Sleeps for d or until ctx is cancelled (then ctx's error).
  virtual base::Result<void> Sleep(const base::Context& ctx, base::Duration d) = 0;
};
WaitClock& RealClock();

// The handler of zolmer_wait_for_message with its clock.
base::Result<std::string> WaitForMessage(const base::Context& ctx, ControlPlane& api,
                                         std::string_view args, WaitClock& clock);

// The message to return among messages listed newest first: the first one received after
// `after` (when not zero) whose subject contains `subject` (ignoring case, when not blank).
const base::Json* PickMessage(std::span<const base::Json> messages, base::Time after,
                              std::string_view subject);
// A message's receivedAt as a time, or the zero time.
base::Time ReceivedAt(const base::Json& message);

// An inbox with its messages, newest first.
struct InboxSnapshot {
  std::string id;
  std::string address;
  std::string expires_at;
  std::optional<std::vector<base::Json>> messages;  // nullopt: the answer had none
};
base::Result<InboxSnapshot> ReadInbox(const base::Context& ctx, ControlPlane& api,
                                      const std::string& inbox_id);
// The snapshot's indented text, members in the order id, address, expiresAt, messages.
std::string SnapshotText(const InboxSnapshot& s);

// The handlers of the temporary-mail tools (mail_tools.cc).
base::Result<std::string> CreateInbox(const base::Context&, ControlPlane&, std::string_view);
base::Result<std::string> ReadInboxTool(const base::Context&, ControlPlane&, std::string_view);
base::Result<std::string> ListInboxes(const base::Context&, ControlPlane&, std::string_view);
base::Result<std::string> DeleteInbox(const base::Context&, ControlPlane&, std::string_view);

}  // namespace zolmer::mcp
