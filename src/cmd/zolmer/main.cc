#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/heap.h"
#include "cmd/zolmer/dispatch.h"

namespace {

// A relay holds a descriptor per public connection and an agent one per local connection; the
// usual soft limit of 1024 would cap them long before the machine does.
void RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zolmer::base::RetainFreedMemory();
  RaiseOpenFileLimit();
  return zolmer::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
