#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bindings {

// Every call allocates and frees a few megabytes (context tables, ciphertext
// polynomials, the result). glibc returns that memory to the system at each
// free and takes it back page by page on the next call; on virtual machines a
// page fault costs microseconds, which doubled enc's time. Keeping 16 MiB of
// slack at the top of the heap avoids this. A user's own setting wins.
inline constexpr int kHeapSlackBytes = 16 << 20;

inline void keep_heap_slack() {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool user_set = std::getenv("MALLOC_TOP_PAD_") != nullptr ||
                        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr);
  if (!user_set) mallopt(M_TOP_PAD, kHeapSlackBytes);
#endif
}

}  // namespace bindings
