/*
 * Runs a child process for a test and gathers what it prints. The constructor forks and execs the
 * program over three pipes, writes the initial input and starts a reader thread in Collect, which
 * appends to out_ and err_ under mu_ and wakes waiters through cv_. Wait reaps the child and
 * stores status_; from then on Signal and the destructor leave the pid alone. Run and RunZolmer
 * wrap these steps into one call that returns the status and both outputs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zolmer::testing {
namespace {

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int ExitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::string ZolmerPath() { return ZOLMER_BINARY; }

Process::Process(const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the new program: an inherited copy of a write end
  // would delay end of file. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Build argv and the environment before forking.
  const std::string program = options.program.empty() ? ZolmerPath() : options.program;
  // Another thread may hold the allocator's lock at the moment of the fork, so the child must not
  // allocate memory before execve.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These hold pointers into argv_s and env_s, which must stay alive and unchanged until execve.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::setpgid(0, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also in the parent, so a signal cannot race the child's own call
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Standard input is written whole (tests pass small inputs) and then closed, unless the test
  // writes more later.
  stdin_fd_ = in[1];
  WriteStdin(options.stdin_data);
  if (!options.keep_stdin_open) CloseStdin();
  // The thread takes over both read ends and closes them in Collect. It uses this object, so the
  // destructor joins it.
  reader_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

bool Process::WriteStdin(std::string_view data) {
  // With the input closed, writing nothing still counts as success, so empty data gives true.
  if (stdin_fd_ < 0) return data.empty();
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may accept only part: if 4 of 10 bytes are taken, the next round writes the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  if (stdin_fd_ < 0) return;
  ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Process::~Process() {
  CloseStdin();
  // The reader ends at end of file on both pipes, so a child that still runs is killed before the
  // join.
  if (!status_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void Process::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; read then returns 0 and the pipe is closed
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  // Without this last wake-up, a waiter whose text never came would sit out its whole limit.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus(raw);
      // The child's output is complete once its pipes close (a grandchild may keep them open; do
      // not wait for ever).
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
      return status_;
    }
    // Checked after waitpid, so a limit of 0 still makes one non-blocking check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Signal(int sig) {
  // The child leads its own process group: the signal reaches whatever it started too.
  if (!status_ && pid_ > 0) ::kill(-pid_, sig);
}

bool Process::WaitFor(std::string Process::*buffer, const std::string& needle,
                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // End of output ends the wait early, since no more text can come; the second search then tells a
  // match from a mere end.
  return cv_.wait_for(lock, limit, [&] {
    return (this->*buffer).find(needle) != std::string::npos || eof_;
  }) && (this->*buffer).find(needle) != std::string::npos;
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor(&Process::out_, needle, limit);
}

bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor(&Process::err_, needle, limit);
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult Run(const ProcessOptions& options, std::chrono::milliseconds limit) {
  Process p(options);
  RunResult r;
  auto status = p.Wait(limit);
  if (!status) {
    // The status of this second Wait is dropped on purpose: a run that timed out reports -1, not
    // the 137 of the kill.
    p.Signal(SIGKILL);
    p.Wait(std::chrono::seconds(10));
  }
  r.status = status.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

RunResult RunZolmer(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  return Run(o);
}

}  // namespace zolmer::testing
