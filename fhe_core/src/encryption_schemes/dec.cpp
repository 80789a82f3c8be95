#include "encryption_schemes/dec.h"

#include <stdexcept>

namespace encryption_schemes {

std::string dec(const std::string&, const std::string&, const std::string&) {
  throw std::runtime_error("dec is not available yet");
}

}  // namespace encryption_schemes
