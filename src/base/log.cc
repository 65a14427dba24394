/*
 * Sends each log message either bare to the installed writer or, when there is none, as a dated
 * line to the sink or standard error. Writer and sink are process-wide, each behind its own mutex,
 * so either can be swapped while other threads log.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/log_writer.h"
#include "base/stdio.h"

namespace zolmer::base {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::function<void(std::string_view)>>& Writer() {
  static std::shared_ptr<const std::function<void(std::string_view)>> writer;
  return writer;
}

}  // namespace

void LogLine(std::string_view message) {
  std::shared_ptr<const std::function<void(std::string_view)>> writer;
  {
    std::lock_guard lock(WriterMutex());
    // The copied pointer keeps the writer alive through the call below even if SetLogWriter
    // replaces it meanwhile, so the lock need not be held while it runs.
    writer = Writer();
  }
  if (writer) {
    (*writer)(message);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held across the sink's call, so lines reach it one at a time. A sink must not itself log
  // through here or call SetLogSink, as the mutex is not recursive.
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteStderr(line);
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  // The process ends here without running static destructors: threads that still work (the
  // hosted workers, the I/O pool) would otherwise find the objects they use torn down under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetLogWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(WriterMutex());
  if (writer) {
    Writer() = std::make_shared<const std::function<void(std::string_view)>>(std::move(writer));
  } else {
    Writer().reset();
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace zolmer::base
