#pragma once
// Shared pieces of the sidecar tests (Xray, Hysteria 2, the chained sing-box).

#include <gtest/gtest.h>

#include <string>

#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/records/server.h"

namespace tovra::test {

// The hop's credentials in every sidecar test and golden file.
inline const coreconfig::LoopbackSocksAuth kHopAuth{"0123456789abcdef0123456789abcdef",
                                                    "fedcba9876543210fedcba9876543210",
                                                    "01234567-89ab-4cde-8f01-23456789abcd"};

// The server the import makes of one share link.
inline state::TovraServer server_from_link(const std::string& link) {
  auto s = servers::parse_share_link(link, 1);
  EXPECT_TRUE(s.has_value()) << link;
  return s ? *s : state::TovraServer{};
}

}  // namespace tovra::test
