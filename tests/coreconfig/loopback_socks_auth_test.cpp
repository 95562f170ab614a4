// The hop's credentials: made from the caller's random bytes, and refused
// when they could leave the sidecar's listener open, break the SOCKS5 limit
// or give sing-box a VLESS id it cannot read.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "desktop/coreconfig/loopback_socks_auth.h"

namespace tovra::coreconfig {
namespace {

TEST(LoopbackSocksAuth, EachThirdOfTheRandomBytesBecomesOneSecret) {
  std::array<std::uint8_t, kLoopbackSocksAuthBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  const LoopbackSocksAuth auth = loopback_socks_auth_from_bytes(bytes);
  EXPECT_EQ(auth.username, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(auth.password, "102132435465768798a9bacbdcedfe0f");
  // Version 4 and the variant set in the last third.
  EXPECT_EQ(auth.vless_id, "20314253-6475-4697-a8b9-cadbecfd0e1f");
  EXPECT_TRUE(check_loopback_socks_auth(auth).has_value());
  EXPECT_TRUE(check_loopback_vless_id(auth).has_value());
}

TEST(LoopbackSocksAuth, AcceptsOnlyPrintableTextsOfOneTo255Bytes) {
  const struct {
    std::string username;
    std::string password;
    bool accepted;
  } cases[] = {
      {"u", "p", true},
      {std::string(255, 'u'), std::string(255, '~'), true},
      {"", "p", false},
      {"u", "", false},
      {std::string(256, 'u'), "p", false},
      {"u", "with blank", false},
      {"u", "tab\t", false},
      {"u\xC3\xA9", "p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_loopback_socks_auth({c.username, c.password}).has_value(), c.accepted)
        << c.username << " / " << c.password;
  }
}

}  // namespace
}  // namespace tovra::coreconfig
