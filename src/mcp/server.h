#pragma once
// `zolmer mcp`: a Model Context Protocol server for a coding agent, JSON-RPC 2.0 on standard
// input and output, one object a line.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/client.h"

namespace zolmer::mcp {

// The command: flags, the client, then the server on standard input until its end.
base::Result<void> Main(const std::vector<std::string>& args);

// The help text of the command (fourteen lines).
std::string HelpText();
// The instructions the server gives the agent at initialize.
std::string_view Instructions();

class Server {
 public:
  // out writes one whole reply line; err one line for standard error.
  using Sink = std::function<base::Result<void>(std::string_view)>;
  Server(ControlPlane& client, Sink out, Sink err)
      : client_(client), out_(std::move(out)), err_(std::move(err)) {}

  // Reads requests line by line from fd and handles each to its end before reading the next;
  // success at end of input, the error of a failed read otherwise.
  base::Result<void> Serve(const base::Context& ctx, int fd);
  // Handles one input line.
  void HandleLine(const base::Context& ctx, std::string_view line);

 private:
  void Dispatch(const base::Context& ctx, const std::optional<std::string>& id,
                const std::string& method, const std::optional<std::string>& params);
  void CallTool(const base::Context& ctx, const std::string& id,
                const std::optional<std::string>& params);
  void FailWith(const std::optional<std::string>& id, int code, const std::string& message);
  // Writes a reply: result is JSON text, or empty for an error reply.
  void Write(const std::string& id, const std::string& result, int code,
             const std::string& message);
  void Log(const std::string& line);

  ControlPlane& client_;
  Sink out_;
  Sink err_;
  std::mutex write_mu_;
};

}  // namespace zolmer::mcp
