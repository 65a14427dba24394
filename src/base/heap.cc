#include "base/heap.h"

#include <malloc.h>

namespace zolmer::base {

void RetainFreedMemory() {
  // Fixed figures also end the allocator's own adjustment of them, which starts from 128 KiB
  // and so trims and maps again and again under a server's churn until it has warmed up.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace zolmer::base
