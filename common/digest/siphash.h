#pragma once
// SipHash-1-3 with a 64-bit result: a fast keyed hash for cache keys and
// table lookups. Not a cryptographic digest; use SHA-256 where an attacker
// may pick the input to forge a match.

#include <cstdint>
#include <string_view>

namespace tovra::digest {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// One round of compression per 8-byte block, three of finalisation. The key
// halves are read as the little-endian words of the 16-byte key.
std::uint64_t siphash13(std::string_view bytes, SipKey key = {});

}  // namespace tovra::digest
