// libFuzzer entry point for one operation; FUZZ_OPERATION names it (one of
// the functions in fuzz_inputs.h) and is set per target by the build.
#include <c10/util/Logging.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Most inputs end in a tensor-library error, which otherwise symbolises a
  // backtrace for its message on every throw.
  c10::SetStackTraceFetcher([] { return std::string(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_inputs::run_guarded(fuzz_inputs::FUZZ_OPERATION,
                           std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
