#include <string>
#include <vector>

#include "cmd/zolmer/dispatch.h"

int main(int argc, char** argv) {
  return zolmer::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
