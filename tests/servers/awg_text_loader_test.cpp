// Every AmneziaWG text the importer keeps for the tunnel helper is one the
// helper's loader accepts: pasted texts as they are, and the texts composed
// for links.

#include <gtest/gtest.h>

#include "common/wgconf/tunnel_config.h"
#include "desktop/servers/config_import.h"
#include "tests/servers/wireguard_fixtures.h"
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

// A text the helper's reader refuses (here for values the engine cannot
// bear) is no server: the import's refused entries say which key and why.
TEST(AwgTextLoader, AnImportRefusesWhatTheHelperWouldNamingTheKey) {
  namespace wg = tovra::test;
  const std::string awg_link = "awg://w.example.net:51820?private_key=" + wg::kPrivateKey +
                               "&public_key=" + wg::kPublicKey + "&address=10.0.0.2/32";
  struct Case {
    const char* label;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a pasted text with junk sizes backwards", wg::kInterfaceSection + "Jc = 3\nJmin = 65000\nJmax = 10\n" + wg::kPeerSection,
       "AmneziaWG configuration refused: line 5: [Interface] Jmin: Jmin = 65000 is above Jmax = 10; each junk "
       "packet's size lies from Jmin to Jmax"},
      {"a pasted text with equal headers", wg::kInterfaceSection + "H1 = 9\nH2 = 9\n" + wg::kPeerSection,
       "AmneziaWG configuration refused: line 5: [Interface] H2: H2 = 9 overlaps H1 = 9; the engine tells the packet "
       "types apart by these headers"},
      {"a link with more junk than the engine sends", awg_link + "&jc=20000#a",
       "[Interface] Jc: Jc = 20000: one handshake would send 20001 packets"},
      {"a link with an unknown tag", awg_link + "&i1=%3Cx%2012%3E#a",
       "[Interface] I1: unknown tag <x>; the engine reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportReport> report = import_config_report(c.text);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->servers.empty());
    ASSERT_EQ(report->skipped.first_refused.size(), 1u);
    EXPECT_NE(report->skipped.first_refused[0].reason.find(c.reason), std::string::npos)
        << report->skipped.first_refused[0].reason;
  }
}

}  // namespace
}  // namespace tovra::servers
