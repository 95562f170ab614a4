// The Windows helper and the service control manager (under Wine in CI):
// install, start, query, stop and delete a tunnel service whose body is the
// helper's own "/tunnelservice" run over a test engine library.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/hidden_command.h"
#include "tests/awg-service/helper_paths.h"
#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovra::test::write_all;

// No address and no routes: the test engine has no adapter to give them to.
const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nTable = off\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n";

class ServiceWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    tunnel_ = "TovraW" + std::to_string(rd() % 100000);
    fs::create_directories(dir_ / "src");
    fs::copy_file(test_helper(), dir_ / "src" / "tovra-awg-service.exe");
    fs::copy_file(platform::current_executable_path()->parent_path() / "awg-engine.dll", dir_ / "src" / "awg-engine.dll");
    // The test engine loads no Wintun; the helper only asks that it is there.
    write_all(dir_ / "src" / "wintun.dll", "stand-in");
    root_.emplace("TOVRA_AWG_TEST_ROOT", text::path_text(dir_ / "root").value());
    // The test build's helper checks the stand-in engine against its digest.
    std::ifstream engine(dir_ / "src" / "awg-engine.dll", std::ios::binary);
    engine_sum_.emplace("TOVRA_AWG_TEST_ENGINE_SHA256",
                        text::hex_lower(platform::sha256(std::string(std::istreambuf_iterator<char>(engine), {}))));
  }
  void TearDown() override { (void)helper({"stop", config()}); }

  std::string config(const std::string& text = kConfig) {
    write_all(dir_ / "user" / (tunnel_ + ".conf"), text);
    return text::path_text(dir_ / "user" / (tunnel_ + ".conf")).value();
  }
  std::pair<std::uint32_t, std::string> helper(const std::vector<std::string>& args) {
    return helper_from(dir_ / "src", args);
  }
  std::pair<std::uint32_t, std::string> helper_from(const fs::path& folder, const std::vector<std::string>& args) {
    platform::ProcessCommand c;
    c.program = folder / "tovra-awg-service.exe";
    c.args = args;
    const auto out = platform::run_hidden_command(c, 60s);
    EXPECT_TRUE(out) << out.error().message;
    if (out) said_ = out->stderr_bytes;
    return out ? std::pair{out->status.code, out->stdout_bytes} : std::pair{999u, std::string()};
  }
  // What the helper wrote into its own logs, for a failure's message.
  std::string helper_logs() {
    std::string all = "the helper's last errors:\n" + said_ + "\n";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "root" / "log", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return all;
  }
  platform::ServiceResult<platform::ServiceStatus> query() {
    auto m = platform::connect_service_manager({});
    if (!m) return std::unexpected(m.error());
    auto s = (*m)->open("AmneziaWGTunnel$" + tunnel_);
    if (!s) return std::unexpected(s.error());
    return (*s)->query();
  }

  tovra::test::TempDir dir_;
  std::string tunnel_;
  std::string said_;
  std::optional<tovra::test::ScopedEnvVar> root_;
  std::optional<tovra::test::ScopedEnvVar> engine_sum_;
};

TEST_F(ServiceWineTest, InstallRunsTheTunnelAsAServiceAndStopRemovesIt) {
  const std::string path = config();
  ASSERT_EQ(helper({"install", path}).first, 0u) << helper_logs();
  EXPECT_EQ(helper({"status", path}), (std::pair<std::uint32_t, std::string>{0, "running\n"}));
  const auto running = query();
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_EQ(running->state, platform::ServiceState::running);
  EXPECT_EQ(running->controls_accepted, 0x5u);
  EXPECT_NE(running->process_id, 0u);
  // The service runs the administrators' copies; the configuration copy
  // with its private key is gone once the tunnel runs.
  EXPECT_TRUE(fs::exists(dir_ / "root" / "bin" / "tovra-awg-service.exe"));
  EXPECT_TRUE(fs::exists(dir_ / "root" / "bin" / "awg-engine.dll"));
  EXPECT_TRUE(fs::exists(dir_ / "root" / "bin" / "wintun.dll"));
  EXPECT_FALSE(fs::exists(dir_ / "root" / "config" / (tunnel_ + ".conf")));

  // Installing again replaces the running service.
  ASSERT_EQ(helper({"install", path}).first, 0u) << helper_logs();
  EXPECT_EQ(helper({"status", path}).first, 0u);

  ASSERT_EQ(helper({"stop", path}).first, 0u);
  EXPECT_EQ(helper({"status", path}).first, 1u);
  const auto gone = query();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().code == platform::kErrorServiceDoesNotExist ||
              gone.error().code == platform::kErrorServiceMarkedForDelete)
      << gone.error().code;
  EXPECT_EQ(helper({"stop", path}).first, 0u);
}

// A helper below a folder that everyone may change (the host's /tmp as
// Wine shows it: Everyone may delete what it holds) refuses to install: no
// service is created from what others could have swapped in.
TEST_F(ServiceWineTest, AHelperBelowAFolderOthersCanChangeInstallsNothing) {
  const fs::path shared = "Z:\\tmp";
  if (!fs::is_directory(shared)) GTEST_SKIP() << "no folder of the host that everyone may write (not Wine)";
  const fs::path open = shared / ("tovra-awg-" + tunnel_);
  fs::create_directories(open);
  fs::copy_file(dir_ / "src" / "tovra-awg-service.exe", open / "tovra-awg-service.exe");
  fs::copy_file(dir_ / "src" / "awg-engine.dll", open / "awg-engine.dll");
  const std::string path = config("");
  EXPECT_EQ(helper_from(open, {"install", path}).first, 1u);
  const auto none = query();
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(dir_ / "root" / "bin"));
  std::error_code ec;
  fs::remove_all(open, ec);
}

TEST_F(ServiceWineTest, AServiceThatCannotBringTheTunnelUpIsRemoved) {
  struct Case {
    const char* label;
    std::string suffix;  // of the tunnel's name
    bool engine;
  };
  const std::vector<Case> cases = {
      {"the engine refuses the tunnel", "Fail", true},
      {"no engine beside the helper", "", false},
  };
  const std::string base = tunnel_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tunnel_ = base + c.suffix;
    if (!c.engine) fs::remove(dir_ / "src" / "awg-engine.dll");
    const std::string path = config();
    EXPECT_EQ(helper({"install", path}).first, 1u);
    EXPECT_EQ(helper({"status", path}).first, 1u);
    const auto gone = query();
    ASSERT_FALSE(gone);
  }
}

TEST_F(ServiceWineTest, ATunnelThatClosesStopsItsService) {
  tunnel_ += "Close";
  const std::string path = config();
  ASSERT_EQ(helper({"install", path}).first, 0u);
  platform::ServiceState state = platform::ServiceState::running;
  for (int i = 0; i < 100 && state != platform::ServiceState::stopped; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto st = query();
    ASSERT_TRUE(st);
    state = st->state;
  }
  EXPECT_EQ(state, platform::ServiceState::stopped);
  EXPECT_EQ(helper({"status", path}).first, 1u);
}

// The same refusals as on Linux, with the machine's own networks as Wine's
// IP Helper reports them.
TEST_F(ServiceWineTest, TextsThatWouldTakeTheMachinesRoutesAreRefused) {
  const std::string head = "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n";
  const std::string peer =
      "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nEndpoint = 203.0.113.1:51820\nAllowedIPs = ";
  std::vector<std::pair<std::string, std::string>> refused = {
      {"the main table", head + "Table = 254\n" + peer + "0.0.0.0/0\n"},
      {"a table of its own, which Windows does not have", head + "Table = 1234\n" + peer + "10.99.0.0/24\n"},
      {"loopback", head + peer + "127.0.0.0/8\n"},
      {"an address of loopback", head + "Address = 127.0.0.2/8\n" + peer + "10.99.0.0/24\n"},
  };
  const auto lan = platform::make_network_interfaces()->on_link_networks();
  ASSERT_TRUE(lan) << lan.error().message;
  if (!lan->empty()) refused.push_back({"the LAN", head + peer + net::prefix_text(net::masked(lan->front().network)) + "\n"});
  for (const auto& [label, text] : refused) {
    SCOPED_TRACE(label);
    const std::string path = config(text);
    EXPECT_EQ(helper({"validate", path}).first, 1u);
    EXPECT_EQ(helper({"install", path}).first, 1u);
    EXPECT_FALSE(query());
  }
  EXPECT_EQ(helper({"validate", config(head + "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n" + peer + "10.99.0.0/24\n")}).first, 0u);
  // The engine obfuscates: such a text is valid.
  EXPECT_EQ(helper({"validate", config(head + "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\n" + peer + "10.99.0.0/24\n")}).first,
            0u);
}

#ifdef TOVRA_AWG_REAL_ENGINE
// The real engine library: it loads, reports the pinned engine version, the
// helper finds its entry points, and without Wintun's library the service
// stops during start-up, is deleted, and its log names the missing file.
TEST_F(ServiceWineTest, TheRealEngineLoadsAndAnInstallWithoutWintunFails) {
  // The Go runtime inside the library needs ProcessPrng (Windows 10 and
  // later); without it the load would end this process.
  HMODULE prng = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_TRUE(prng != nullptr && ::GetProcAddress(prng, "ProcessPrng") != nullptr)
      << "no bcryptprimitives.dll with ProcessPrng in the system folder: under Wine 8 copy the test's stand-in "
         "(build-windows/tests/awg-service/wine-system32/) into the prefix's system32, as scripts/build-windows.sh does";
  const fs::path engine = TOVRA_AWG_REAL_ENGINE;
  HMODULE module = ::LoadLibraryExW(engine.wstring().c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr) << ::GetLastError();
  for (const char* name : {"AwgEngineVersion", "AwgEngineStart", "AwgEngineLuid", "AwgEngineBindInterface",
                           "AwgEngineRunning", "AwgEngineStop"}) {
    EXPECT_NE(::GetProcAddress(module, name), nullptr) << name;
  }
  using VersionFn = const char* (*)();
  const auto version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(::GetProcAddress(module, "AwgEngineVersion")));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), TOVRA_AWG_ENGINE_PIN);
  ::FreeLibrary(module);

  fs::copy_file(engine, dir_ / "src" / "awg-engine.dll", fs::copy_options::overwrite_existing);
  engine_sum_.reset();  // the real engine is checked against the build's own pin
  fs::remove(dir_ / "src" / "wintun.dll");
  const std::string path = config();
  EXPECT_EQ(helper({"install", path}).first, 1u);
  const auto gone = query();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().code == platform::kErrorServiceDoesNotExist ||
              gone.error().code == platform::kErrorServiceMarkedForDelete);
  EXPECT_NE(helper_logs().find("tunnel service failed: wintun.dll is missing: Wintun's adapter library goes beside "
                               "the helper"),
            std::string::npos)
      << helper_logs();
  EXPECT_FALSE(fs::exists(dir_ / "root" / "bin" / "wintun.dll"));
}
#endif

}  // namespace
}  // namespace tovra::awg::test
