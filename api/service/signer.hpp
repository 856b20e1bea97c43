#pragma once
// The seam through which operations sign what they append. The signing
// provider's client implements it; tests attach a stand-in.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace kelvarn::api {

struct SignatureResult {
  std::string signature;  // standard Base64 with padding
  std::string algorithm;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // Signs the given bytes (an entry's canonical form).
  virtual asio::awaitable<core::Result<SignatureResult>> sign(std::vector<std::uint8_t> message) = 0;
};

}  // namespace kelvarn::api
