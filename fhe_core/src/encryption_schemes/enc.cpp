#include "encryption_schemes/enc.h"

#include <stdexcept>

namespace encryption_schemes {

std::string enc(const std::string&, const std::string&, const std::string&, bool, std::optional<int32_t>) {
  throw std::runtime_error("enc is not available yet");
}

}  // namespace encryption_schemes
