#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bindings {

// Every call allocates and frees megabytes (context tables, polynomials, the
// result; tens of megabytes for keys). By default glibc maps large blocks
// afresh and hands freed memory back to the system, so the next call faults
// it in again page by page; on virtual machines a fault costs microseconds,
// which doubled enc's time and tripled generate_key's. Blocks up to 32 MiB
// come from the heap instead, and up to 128 MiB of free heap is kept (16 MiB
// at least after a trim). A user's own malloc settings win.
inline void tune_malloc() {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool user_set = std::getenv("MALLOC_TOP_PAD_") != nullptr || std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr ||
                        std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
                        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr);
  if (user_set) return;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
#endif
}

}  // namespace bindings
