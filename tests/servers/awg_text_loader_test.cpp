// Every AmneziaWG text the importer keeps for the tunnel helper is one the
// helper's loader accepts: pasted texts as they are, and the texts composed
// for links.

#include <gtest/gtest.h>

#include "common/wgconf/tunnel_config.h"
#include "desktop/servers/config_import.h"
#include "tests/support/temp_dir.h"

namespace tovra::servers {
namespace {

TEST(AwgTextLoader, TheHelperLoadsEveryKeptText) {
  int texts = 0;
  for (const char* fixture : {"amneziawg.conf", "amneziawg_2.conf", "wireguard_links.txt"}) {
    SCOPED_TRACE(fixture);
    const std::string input = test::read_all(std::string(TOVRA_FIXTURE_DIR) + "/import/" + fixture);
    const Result<std::vector<TovraServer>> servers = import_config_text(input);
    ASSERT_TRUE(servers) << servers.error().message;
    for (const TovraServer& server : *servers) {
      const json::Value raw = server.raw.parse();
      const std::string* text = raw.get_string("_awg_quick_config");
      if (text == nullptr) continue;
      SCOPED_TRACE(server.name);
      ++texts;
      const Result<wgconf::TunnelConfig> config = wgconf::parse_tunnel_config(*text);
      ASSERT_TRUE(config) << config.error().message << "\n" << *text;
      EXPECT_FALSE(config->peers.empty());
      EXPECT_FALSE(config->interface.addresses.empty());
    }
  }
  // Both pasted texts and the three AmneziaWG links.
  EXPECT_EQ(texts, 5);
}

}  // namespace
}  // namespace tovra::servers
