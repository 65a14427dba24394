/*
 * Runs the agent-facing server: bytes from standard input are cut into lines, each line is taken
 * apart into its raw JSON members, and the method decides which reply is written to standard
 * output. Tool calls are looked up in the tool table and run on the reading thread, so a long tool
 * holds up the next request. Replies pass through one locked writer, while diagnostics go to
 * standard error and stay out of the protocol stream. Main builds the client first, then turns
 * signals into cancellation of the context that the tools receive, and serves last.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/flags.h"
#include "base/stdio.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "mcp/json_text.h"
#include "mcp/tools.h"

namespace zolmer::mcp {
namespace {

using base::Json;

// The size of one read, 1 MiB, not a limit on a line: Serve joins a longer line from several
// reads.
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerVersion = "dev";

constexpr std::string_view kInstructions =
    "Zolmer gives a local port a public HTTPS URL and provides throwaway e-mail\n"
    "inboxes for testing sign-up and verification flows.\n"
    "\n"
    "For an e-mail verification flow: call zolmer_create_inbox, use the returned\n"
    "address, then call zolmer_wait_for_message. It blocks until mail arrives and\n"
    "returns the verification code already extracted. Do not poll\n"
    "zolmer_read_inbox in a loop \u2014 that is what the wait tool is for.\n"
    "\n"
    "Inboxes expire on their own; delete one early with zolmer_delete_inbox when\n"
    "your test is done.";

std::string Encode(const Json& value) { return base::JsonEncode(base::OrderedJson(value)); }

// Built from the same table that FindTool searches, so a listed name is also a callable one.
std::string ToolsList() {
  Json tools = Json::array();
  for (const auto& t : ToolTable()) {
    tools.push_back(
        Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
  }
  return Encode(Json{{"tools", std::move(tools)}});
}

// The answer is fixed; the parameters the client sends with initialize have no influence on it.
std::string InitializeResult() {
  return Encode(Json{{"protocolVersion", kProtocolVersion},
                     {"capabilities", Json{{"tools", Json::object()}}},
                     {"serverInfo", Json{{"name", "zolmer"}, {"version", kServerVersion}}},
                     {"instructions", kInstructions}});
}

// A string member of a request, which may also be null; anything else makes the line invalid.
bool ReadString(std::string_view raw, std::string& out) {
  // Null leaves out as it was, so a null method ends up as the empty string and is handled as an
  // unsupported method.
  if (raw == "null") return true;
  auto v = StringValue(raw);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Writes all of text to fd, retrying short and interrupted writes.
base::Result<void> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted write has written nothing, so the same text is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    // After a short write only the rest remains: if 40 of 100 bytes went out, the next turn starts
    // at byte 40.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The first SIGINT or SIGTERM cancels the context; later ones are ignored. The handler only
// writes a byte to a pipe, and a thread turns it into the cancellation.
class SignalCancel {
 public:
  explicit SignalCancel(base::Context::CancelFunc cancel) {
    // Without a pipe no handler is installed and write_fd_ stays -1, so signals keep their former
    // effect and the destructor has nothing to undo.
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Must be set before the handlers are installed, because they write to it. This end does not
    // block, so a full pipe cannot hang the handler.
    write_fd_ = fds_[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {
      // The write may change errno, which the interrupted code could be about to read.
      const int saved = errno;
      const char c = 's';
      (void)!::write(write_fd_, &c, 1);
      errno = saved;
    };
    // Lets system calls such as a blocked read resume after the handler instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // Cancelling runs ordinary code that may lock or allocate, which is not allowed inside a
    // signal handler, so it happens on this thread.
    watcher_ = std::thread([this, cancel = std::move(cancel)] {
      bool cancelled = false;
      for (;;) {
        char c;
        const ssize_t n = ::read(fds_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // The destructor sends 'q' to end the thread; the handler sends 's'.
        if (n <= 0 || c == 'q') return;
        // Later signals are still read off the pipe but do not cancel again.
        if (!cancelled) {
          cancelled = true;
          cancel();
        }
      }
    });
  }
  ~SignalCancel() {
    if (write_fd_ < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // Sent only after the old handlers are back, so this object's handlers are no longer installed
    // for new signals. The pipe is closed after the join, since the thread reads from it until
    // then.
    const char q = 'q';
    while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
    }
    if (watcher_.joinable()) watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
    write_fd_ = -1;
  }

 private:
  // Static because a signal handler gets no object to work on; hence only one SignalCancel may
  // exist at a time.
  static inline volatile int write_fd_ = -1;
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

}  // namespace

std::string_view Instructions() { return kInstructions; }

std::string HelpText() {
  return "zolmer mcp \u2014 expose Zolmer to a coding agent over the Model Context Protocol.\n"
         "\n"
         "Run 'zolmer login <your-domain> --token <KEY>' first; this command then needs no\n"
         "configuration. Add it to your agent:\n"
         "\n"
         "  claude mcp add zolmer -- zolmer mcp\n"
         "\n"
         "  # or, in an mcp.json / mcpServers block:\n"
         "  {\"mcpServers\": {\"zolmer\": {\"command\": \"zolmer\", \"args\": [\"mcp\"]}}}\n"
         "\n"
         "Flags:\n"
         "  -url     control-plane URL      (default: from zolmer login, or $ZOLMER_API_URL)\n"
         "  -token   workspace API key      (default: from zolmer login, or $ZOLMER_TOKEN)\n"
         "  -config  path to the config file\n";
}

// A failure to write the log line is dropped, as there is no further place to report it.
void Server::Log(const std::string& line) { (void)err_("zolmer mcp: " + line + "\n"); }

base::Result<void> Server::Serve(const base::Context& ctx, int fd) {
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no newline
  std::vector<char> chunk(kReadBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because handling the leftover line may overwrite errno.
      const int err = errno;
      if (!buf.empty()) HandleLine(ctx, buf);
      return base::Fail(
          base::Error::New(std::string("read standard input: ") + std::strerror(err)));
    }
    if (n == 0) {
      // A last line without a newline is still a request and is handled before the end is
      // reported.
      if (!buf.empty()) HandleLine(ctx, buf);
      return {};
    }
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      // Skips bytes that were searched before: if 100 bytes without a newline are waiting and 50
      // more arrive, the search begins at byte 100. Once a line is found, start moves past scanned
      // and takes over.
      const std::size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      HandleLine(ctx, std::string_view(buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    // The handled lines are removed in one go, since erasing after each would shift the rest of
    // the buffer every time. What stays is an unfinished line, so all of it counts as scanned.
    buf.erase(0, start);
    scanned = buf.size();
  }
}

void Server::HandleLine(const base::Context& ctx, std::string_view line) {
  if (base::TrimSpace(line).empty()) return;
  auto members = ObjectMembers(line);
  if (!members) return Log("invalid JSON");
  std::string jsonrpc, method;
  std::optional<std::string> id, params;
  for (const auto& m : *members) {
    // Member names match without regard to ASCII case, and a repeated id or params takes the last
    // value. A malformed line is only logged and gets no reply.
    if (base::EqualFoldASCII(m.key, "jsonrpc")) {
      if (!ReadString(m.raw, jsonrpc)) return Log("invalid JSON");
    } else if (base::EqualFoldASCII(m.key, "method")) {
      if (!ReadString(m.raw, method)) return Log("invalid JSON");
    } else if (base::EqualFoldASCII(m.key, "id")) {
      // Kept as raw text so the reply carries the same id: 7 stays a number and "7" a string. An
      // explicit null also counts as present, so that request is answered.
      id = std::string(m.raw);
    } else if (base::EqualFoldASCII(m.key, "params")) {
      params = std::string(m.raw);
    }
  }
  Dispatch(ctx, id, method, params);
}

void Server::Dispatch(const base::Context& ctx, const std::optional<std::string>& id,
                      const std::string& method, const std::optional<std::string>& params) {
  if (method == "notifications/initialized" || method == "notifications/cancelled") return;
  if (!id) return;  // a notification never gets a reply
  if (method == "initialize") return Write(*id, InitializeResult(), 0, "");
  if (method == "ping") return Write(*id, "{}", 0, "");
  if (method == "tools/list") {
    // Encoded at the first tools/list request and reused, which works because the table does not
    // change.
    static const std::string list = ToolsList();
    return Write(*id, list, 0, "");
  }
  if (method == "tools/call") return CallTool(ctx, *id, params);
  // The JSON-RPC code for a method that was not found.
  FailWith(id, -32601, "unsupported method " + method);
}

void Server::CallTool(const base::Context& ctx, const std::string& id,
                      const std::optional<std::string>& params) {
  std::string name;
  std::string arguments;
  bool valid = false;
  if (params) {
    // Null is accepted like an empty object, but the name then stays empty and the lookup below
    // fails. Absent params are refused as invalid.
    if (*params == "null") {
      valid = true;
    } else if (auto members = ObjectMembers(*params)) {
      valid = true;
      for (const auto& m : *members) {
        if (base::EqualFoldASCII(m.key, "name")) {
          if (!ReadString(m.raw, name)) valid = false;
        } else if (base::EqualFoldASCII(m.key, "arguments")) {
          // Passed on unparsed; when the member is missing the text stays empty, which Decode
          // takes as no arguments.
          arguments = std::string(m.raw);
        }
      }
    }
  }
  if (!valid) return FailWith(id, -32602, "invalid tool parameters");
  const ToolDef* tool = FindTool(name);
  if (tool == nullptr) return FailWith(id, -32602, "unknown tool " + name);

  base::Result<std::string> text = base::Fail("the tool failed");
  // An exception from a handler becomes a failed tool result, so one bad call does not end the
  // server.
  try {
    text = tool->handler(ctx, client_, arguments);
  } catch (const std::exception& e) {
    text = base::Fail(std::string("internal error: ") + e.what());
  }
  // {"content":[{"text":...,"type":"text"}]} and "isError" after it: members in sorted order.
  std::string result = "{\"content\":[{\"text\":";
  AppendJsonString(result, text ? *text : text.error().message());
  result += ",\"type\":\"text\"}]";
  // A failed tool is still a successful JSON-RPC reply: the agent reads the reason as the tool's
  // text. Error replies are kept for calls that name no known tool or have malformed parameters.
  if (!text) result += ",\"isError\":true";
  result += "}";
  Write(id, result, 0, "");
}

void Server::FailWith(const std::optional<std::string>& id, int code, const std::string& message) {
  if (!id) return Log(message);
  Write(*id, "", code, message);
}

void Server::Write(const std::string& id, const std::string& result, int code,
                   const std::string& message) {
  // Held while the line is built and written, so two replies cannot mix on the output.
  std::lock_guard lock(write_mu_);
  std::string line;
  line.reserve(result.size() + message.size() + id.size() + 64);
  line += "{\"jsonrpc\":\"2.0\",\"id\":";
  line += CompactJson(id);
  // An empty result selects the error form, so a success must pass some JSON text, as ping does
  // with "{}".
  if (!result.empty()) {
    line += ",\"result\":";
    line += result;
  } else {
    line += ",\"error\":{\"code\":";
    line += std::to_string(code);
    line += ",\"message\":";
    AppendJsonString(line, message);
    line += "}";
  }
  line += "}\n";
  if (auto written = out_(line); !written) Log("write: " + written.error().message());
}

base::Result<void> Main(const std::vector<std::string>& args) {
  base::FlagSet fs("mcp", base::FlagSet::OnError::kReturn);
  fs.SetOutput([](std::string_view text) { base::WriteStderr(text); });
  fs.SetUsage([] { base::WriteStderr(HelpText()); });
  std::string url, token, config;
  fs.StringVar(&url, "url", "", "control-plane URL");
  fs.StringVar(&token, "token", "", "workspace API key");
  fs.StringVar(&config, "config", "", "path to the config file");
  if (auto parsed = fs.Parse(args); !parsed) return base::Fail(parsed.error());
  auto client = NewClient(url, token, config);
  if (!client) return base::Fail(client.error());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Declared after the context and before the server, so on return the server goes first, then the
  // watcher thread is joined while the context still exists.
  SignalCancel signals(cancel);
  Server server(
      **client, [](std::string_view line) { return WriteAll(STDOUT_FILENO, line); },
      [](std::string_view line) { return WriteAll(STDERR_FILENO, line); });
  return server.Serve(ctx, STDIN_FILENO);
}

}  // namespace zolmer::mcp
