#include "net/testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zolmer::net {
namespace {

// What a second process gets for `port` while this one holds its claim: its exit status is 1
// when the claim was refused, 0 when it was granted.
int ClaimInAnotherProcess(int port) {
  const pid_t child = fork();
  if (child == 0) _exit(ClaimPortAcrossProcesses(port) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port handed out by FreePort, or claimed directly, is refused to every other test process
// while this one lives; a port nobody claimed is granted. This process may claim again what it
// holds.
TEST(FreePortTest, APortIsClaimedForOneProcessOnly) {
  // From FreePort's own stretch, unless the kernel's range reaches into it on this machine.
  const int handed = FreePort();
  if (handed >= 10000 && handed < 20000) {
    EXPECT_EQ(ClaimInAnotherProcess(handed), 1);
  }

  const int claimed = PortRangeStart();  // outside FreePort's stretch: nobody else claims it
  EXPECT_EQ(ClaimInAnotherProcess(claimed), 0);
  ASSERT_TRUE(ClaimPortAcrossProcesses(claimed));
  EXPECT_TRUE(ClaimPortAcrossProcesses(claimed));
  EXPECT_EQ(ClaimInAnotherProcess(claimed), 1);
}

}  // namespace
}  // namespace zolmer::net
