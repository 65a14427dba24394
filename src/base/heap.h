#pragma once

namespace zolmer::base {

// Makes the C library's allocator keep freed memory for reuse instead of handing it back to the
// system whenever the top of a heap comes free, and serve blocks of up to 4 MiB from its heaps.
// A server frees and reallocates request buffers thousands of times a second; each hand-back is
// a system call, a TLB shoot-down on every CPU the process runs on, and a page fault per page
// to take the memory back. Call it once, at the start of the process, before threads start.
void RetainFreedMemory();

}  // namespace zolmer::base
