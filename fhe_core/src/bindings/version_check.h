#pragma once

namespace bindings {

// True when `running` (an interpreter version string) starts with `compiled`
// ("3.12") and the next character is not another digit ("3.120" is not 3.12).
inline bool python_version_matches(const char* compiled, const char* running) {
  while (*compiled) {
    if (*running++ != *compiled++) return false;
  }
  return !(*running >= '0' && *running <= '9');
}

}  // namespace bindings
