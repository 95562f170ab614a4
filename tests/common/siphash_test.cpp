/*
 * Compares siphash13() with precomputed hashes. Inputs are rebuilt from a length alone: ascending
 * bytes from 0 in the first test, descending bytes from 0xff in the second. Together they cover
 * keyed calls, the call without a key, and inputs that do or do not fill whole eight-byte words.
 */
#include "common/digest/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tovra::digest {
namespace {

// Produced once by an independent SipHash-1-3 implementation (the Rust
// `siphasher` crate's SipHasher13) over the bytes 0, 1, ..., length-1.
struct Vector {
  std::uint64_t k0, k1;
  // SipHash reads eight bytes at a time, so 7 and 8, or 15 and 16, sit on either side of a word
  // boundary; 63 is seven words and seven bytes left over.
  std::size_t length;
  std::uint64_t hash;
};
constexpr Vector kVectors[] = {
    {0x0000000000000000ULL, 0x0000000000000000ULL, 0, 0xd1fba762150c532cULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 1, 0x68a914128e01e473ULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 7, 0x2f098ab0c751325aULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 8, 0xead411e67ebe2eeaULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 15, 0xf30eb725bb91c9eaULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 16, 0x8972188433a5c5b7ULL},
    {0x0000000000000000ULL, 0x0000000000000000ULL, 63, 0x385d3e39e5f37359ULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0, 0xabac0158050fc4dcULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 1, 0xc9f49bf37d57ca93ULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 7, 0xd3927d989bb11140ULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 8, 0x369095118d299a8eULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 15, 0xd320d86d2a519956ULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 16, 0xcc4fdd1a7d908b66ULL},
    {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 63, 0x9d199062b7bbb3a8ULL},
};

TEST(SipHashTest, MatchesIndependentVectors) {
  for (const Vector& v : kVectors) {
    std::string bytes;
    // The longest input ends at byte 62, so no byte here has its top bit set.
    for (std::size_t i = 0; i < v.length; ++i) bytes.push_back(static_cast<char>(i));
    SCOPED_TRACE(testing::Message() << "k0=" << v.k0 << " length=" << v.length);
    EXPECT_EQ(siphash13(bytes, {v.k0, v.k1}), v.hash);
  }
}

// From the same implementation, keys 0, over the bytes 0xff, 0xfe, ...: a
// sign-extending byte load would pass the table above and fail here.
TEST(SipHashTest, HighBytesMatchIndependentVectors) {
  struct High {
    // Leaves one byte, one word and one byte, and three words and seven bytes.
    std::size_t length;
    std::uint64_t hash;
  };
  for (const High& v : {High{1, 0x30406ea523c53defULL}, High{9, 0x042c57b0ed26b687ULL},
                        High{31, 0x123b08e6bc9e86eeULL}}) {
    std::string bytes;
    // Down to 0xe1 for length 31, so each byte keeps its top bit set.
    for (std::size_t i = 0; i < v.length; ++i) bytes.push_back(static_cast<char>(0xff - i));
    SCOPED_TRACE(v.length);
    EXPECT_EQ(siphash13(bytes), v.hash);
  }
}

}  // namespace
}  // namespace tovra::digest
