// "install" takes the helper and its engine only from a place no other user
// can change, on the whole way to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "awg-service/tunnel_service.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/awg_tunnel.h"
#include "platform/platform.h"
#include "tests/awg-service/fake_service_manager.h"
#include "tests/support/temp_dir.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using tovra::test::write_all;

const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n";

TEST(InstallTrustPosix, TheHelpersPlaceDecidesBeforeTheServiceManagerIsAsked) {
  struct Case {
    const char* label;
    fs::perms shared;  // the folder two levels above the helper
    bool reaches_the_manager;
  } cases[] = {
      {"closed to others", fs::perms::owner_all, true},
      {"others may write it: they could rename the folders below", fs::perms::all, false},
      {"sticky and others may write it: the entry below is ours", fs::perms::all | fs::perms::sticky_bit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tovra::test::TempDir dir;
    const fs::path src = dir / "shared" / "checkout" / "core";
    const std::string engine(platform::tunnel_engine_file_name());
    write_all(src / "helper", "helper bytes");
    write_all(src / engine, "engine bytes");
    write_all(dir / "user" / "TovraAWG.conf", kConfig);
    fs::permissions(dir / "shared", c.shared);
    int connects = 0;
    FakeClock clock;
    TunnelServiceContext context;
    context.connect = [&]() -> platform::ServiceResult<std::unique_ptr<platform::ServiceManager>> {
      ++connects;
      return std::unexpected(platform::ServiceError{5, "refused by the test"});
    };
    context.clock = &clock;
    context.folder = HelperFolder{dir / "root", "helper", engine};
    context.helper_location = src / "helper";
    context.programs = ProgramSources{src / "helper", src / engine, text::hex_lower(platform::sha256("engine bytes"))};
    context.on_link_networks = [] { return Result<std::vector<net::OnLinkNetwork>>(std::vector<net::OnLinkNetwork>{}); };
    const Status installed = install_tunnel(context, text::path_text(dir / "user" / "TovraAWG.conf").value());
    ASSERT_FALSE(installed);
    EXPECT_EQ(connects, c.reaches_the_manager ? 1 : 0) << installed.error().message;
    EXPECT_FALSE(fs::exists(context.folder.bin()));
  }
}

}  // namespace
}  // namespace tovra::awg::test
