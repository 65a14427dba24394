#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolmer::testing {

// The path of the built zolmer executable.
std::string ZolmerPath();

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;        // written to the child's standard input, which is then closed
  bool keep_stdin_open = false;  // after stdin_data, until WriteStdin and CloseStdin
  std::string program;           // defaults to ZolmerPath()
};

// A child process with its standard output and error collected in the background.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the child to exit; nullopt when it is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Writes more to the child's standard input (kept open by keep_stdin_open); false when the
  // write failed or the input is closed.
  bool WriteStdin(std::string_view data);
  void CloseStdin();
  // Sends a signal (SIGTERM by default) to the child.
  void Signal(int sig);
  // Waits until the collected output contains `needle`; false after `limit`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit);

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  bool WaitFor(std::string Process::*buffer, const std::string& needle,
               std::chrono::milliseconds limit);
  void Collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal for a signal, -1 when it timed out (and was killed)
  std::string out;
  std::string err;
};

// Runs a command to completion within `limit` (then kills it).
RunResult Run(const ProcessOptions& options,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// Shorthand: zolmer with these arguments and environment changes.
RunResult RunZolmer(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {});

}  // namespace zolmer::testing
