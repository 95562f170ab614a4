/*
 * Runs install, stop, status and service start-up checks of a tunnel service against a fake
 * service manager and a fake clock, with the files in a temporary folder. The fixture fills a
 * context with source programs, a configuration and callbacks, and the tested functions reach the
 * manager only through context_.connect. Tests script the states a service answers with, call one
 * function, then compare the recorded calls, the time slept and the files left on disk. The order
 * of recorded calls is part of what is checked: an old service must be stopped and removed before
 * a new one is created. Tests without a service cover names taken from paths, the copies in the
 * helper's folder and protected configurations.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "awg-service/helper_folder.h"
#include "awg-service/service_identity.h"
#include "awg-service/tunnel_service.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/platform.h"
#include "platform/awg_tunnel.h"
#include "tests/awg-service/fake_service_manager.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tovra::test::read_all;
using tovra::test::write_all;

// The [Peer] section comes last, so a line appended to this text lands in that section. The
// refusal cases below rely on this to add one bad line to a configuration that otherwise installs.
const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n";

// connect must hand over a manager that the caller owns and destroys, while the tests go on
// reading manager_ afterwards. This thin object is what gets handed over; it keeps a reference, so
// the fake has to outlive it.
class Forwarding final : public platform::ServiceManager {
 public:
  explicit Forwarding(FakeServiceManager& m) : m_(m) {}
  platform::ServiceResult<std::unique_ptr<platform::Service>> open(std::string_view n) override { return m_.open(n); }
  platform::ServiceResult<std::unique_ptr<platform::Service>> create(const platform::ServiceSpec& s) override {
    return m_.create(s);
  }

 private:
  FakeServiceManager& m_;
};

// Gives a test a context with which an install succeeds as it stands; a test then spoils one part
// of it. The context points at clock_ and its callback at manager_, so both are reset by
// assignment and keep their addresses.
class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_all(dir_ / "src" / "helper", "helper bytes");
    write_all(dir_ / "src" / std::string(platform::tunnel_engine_file_name()), "engine bytes");
    write_all(dir_ / "user" / "TovraAWG.conf", kConfig);
    // Counts connections, so a test can prove that a refusal came before the service manager was
    // reached.
    context_.connect = [this]() -> platform::ServiceResult<std::unique_ptr<platform::ServiceManager>> {
      ++connects_;
      return std::unique_ptr<platform::ServiceManager>(std::make_unique<Forwarding>(manager_));
    };
    context_.clock = &clock_;
    context_.folder = HelperFolder{dir_ / "root", "helper", std::string(platform::tunnel_engine_file_name())};
    context_.helper_location = dir_ / "src" / "helper";
    // The pinned digest is taken from the same text that was written as the engine above. Changing
    // one of the two without the other makes read and install refuse the engine.
    context_.programs = ProgramSources{dir_ / "src" / "helper",
                                       dir_ / "src" / std::string(platform::tunnel_engine_file_name()),
                                       text::hex_lower(platform::sha256("engine bytes"))};
    // A fixed answer instead of the real machine's networks, so the route check gives the same
    // result wherever the tests run.
    context_.on_link_networks = [] {
      return Result<std::vector<net::OnLinkNetwork>>(
          std::vector<net::OnLinkNetwork>{{*net::parse_ip_prefix("192.168.7.0/24"), "eth0"}});
    };
  }
  std::string config_path() const { return text::path_text(dir_ / "user" / "TovraAWG.conf").value(); }
  Status install() { return install_tunnel(context_, config_path()); }

  tovra::test::TempDir dir_;
  FakeServiceManager manager_;
  FakeClock clock_;
  TunnelServiceContext context_;
  // Raised only by the connect callback from SetUp; a test that sets its own callback leaves it at
  // 0.
  int connects_ = 0;
};

// The fixed prefix followed by the tunnel name, which is the configuration's file name without
// .conf.
const std::string kService = "AmneziaWGTunnel$TovraAWG";

TEST_F(TunnelServiceTest, WaitForStateEndsOnTheWantedStateAStopOrTheDeadline) {
  struct Case {
    const char* label;
    // Answers to successive queries. The last one repeats, so a single start_pending stands for a
    // service that is stuck.
    std::deque<ServiceState> states;
    std::uint32_t query_error;
    std::string error;  // empty: success
    // Total time asked of the fake clock, at 150 ms between two queries: three pending answers
    // before running make 3 x 150 = 450 ms.
    milliseconds slept;
  };
  const std::vector<Case> cases = {
      {"already there: no sleep", {ServiceState::running}, 0, "", milliseconds(0)},
      {"after three pending answers",
       {ServiceState::start_pending, ServiceState::start_pending, ServiceState::start_pending, ServiceState::running},
       0, "", milliseconds(450)},
      {"stopped during start-up", {ServiceState::start_pending, ServiceState::stopped}, 0,
       "service stopped during startup with exit code 1067", milliseconds(150)},
      // The deadline is tested after a query that missed: 134 sleeps of 150 ms.
      {"never leaves start pending", {ServiceState::start_pending}, 0, "service state transition timed out",
       milliseconds(20100)},
      {"a query that fails", {ServiceState::running}, 6, "cannot query the service: fake error (6)", milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new manager and clock for each case, because queries use up the scripted states and slept
    // time adds up.
    FakeServiceManager m;
    m.services["s"].states = c.states;
    // Set for each case, but it reaches the message only where the service answers stopped while
    // running was wanted.
    m.services["s"].exit_code = 1067;
    m.services["s"].query_error = c.query_error;
    FakeClock clock;
    auto service = m.open("s");
    ASSERT_TRUE(service);
    const auto r = wait_for_state(**service, ServiceState::running, kStateTimeout, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(clock.slept, c.slept);
  }
}

TEST_F(TunnelServiceTest, InstallCreatesTheServiceOverTheAdministratorsCopies) {
  ASSERT_TRUE(install());
  // The open looks for an older service of the same name. It finds none here, so there is no stop
  // or remove before the create, and the first query already answers running.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"open " + kService, "create " + kService, "start", "query"}));
  const FakeService& s = manager_.services.at(kService);
  const HelperFolder& f = context_.folder;
  // The service is registered with the copies in the helper's folder, not with the files under src
  // and user that the install was given.
  EXPECT_EQ(s.command_line, (std::vector<std::string>{text::path_text(f.helper()).value(), "/tunnelservice",
                                                      text::path_text(f.config("TovraAWG")).value()}));
  EXPECT_EQ(s.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  EXPECT_EQ(s.display_name, "Tovra AmneziaWG Tunnel: TovraAWG");
  EXPECT_EQ(s.program_sha256, text::hex_lower(platform::sha256("helper bytes")));
  EXPECT_EQ(read_all(f.helper()), "helper bytes");
  EXPECT_EQ(read_all(f.engine()), "engine bytes");
  EXPECT_TRUE(verify_programs(f, f.helper()));
  // The copy with the private key is gone once the tunnel runs.
  EXPECT_FALSE(fs::exists(f.config("TovraAWG")));
}

// Forwards to the fake manager, keeping the text of the configuration copy
// a created service is given.
class CopyReader final : public platform::ServiceManager {
 public:
  CopyReader(FakeServiceManager& m, std::string& copied) : m_(m), copied_(copied) {}
  platform::ServiceResult<std::unique_ptr<platform::Service>> open(std::string_view n) override { return m_.open(n); }
  platform::ServiceResult<std::unique_ptr<platform::Service>> create(const platform::ServiceSpec& s) override {
    // Read at the moment of creation, because the install deletes this copy once the tunnel runs.
    // The configuration path is the last argument of the command line.
    copied_ = read_all(text::utf8_path(s.command_line.back()));
    return m_.create(s);
  }

 private:
  FakeServiceManager& m_;
  std::string& copied_;
};

TEST_F(TunnelServiceTest, TheInstallCopiesTheTextItChecked) {
  std::string copied;
  // The connection is made after the text was checked and before it is copied, which makes this
  // callback the place to change the file in between. An install that read the file a second time
  // would copy the PostUp line.
  context_.connect = [&]() -> platform::ServiceResult<std::unique_ptr<platform::ServiceManager>> {
    // Swapped in after the check: a text that would not pass it.
    write_all(dir_ / "user" / "TovraAWG.conf", "[Interface]\nPostUp = touch /tmp/owned\n");
    return std::unique_ptr<platform::ServiceManager>(std::make_unique<CopyReader>(manager_, copied));
  };
  ASSERT_TRUE(install());
  EXPECT_EQ(copied, kConfig);
}

#ifndef _WIN32
// Other users' rights come from mode bits here; a Windows access list that
// grants them is the file trust rules' own test.
TEST_F(TunnelServiceTest, AHelperFolderUnderAFolderOthersCanChangeIsRefused) {
  // Whoever may rename entries of the folder above can swap the helper's
  // folder for one of their own after the install.
  const fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  // The root itself does not exist yet; only its parent is open to others. The refusal therefore
  // has to come from looking at the folders above the root.
  context_.folder.root = open / "root";
  const Status installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "the helper's folder " + text::path_text(open / "root").value() +
                                           " is in a place that other users can change");
  EXPECT_FALSE(fs::exists(context_.folder.helper()));
  // The folder is judged after the look for an old service and before the create, so the open is
  // the only call recorded.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"open " + kService}));
}
#endif

TEST_F(TunnelServiceTest, InstallReplacesTheRunningServiceOfTheSameTunnel) {
  FakeService& old = manager_.services[kService];
  // The first query answers running, so a stop is sent. The next three queries take their answers
  // from after_stop, and the remove comes only once the third says stopped.
  old.states = {ServiceState::running};
  old.after_stop = {ServiceState::stop_pending, ServiceState::stop_pending, ServiceState::stopped};
  ASSERT_TRUE(install());
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{"open " + kService, "query", "stop", "query", "query", "query", "remove",
                                      "create " + kService, "start", "query"}));
}

TEST_F(TunnelServiceTest, InstallFailuresLeaveNoNewServiceBehind) {
  struct Case {
    const char* label;
    std::uint32_t start_error;
    std::deque<ServiceState> after_start;
    std::vector<std::string> calls;
    milliseconds slept;
  };
  const std::vector<Case> cases = {
      {"the start is refused", 1053, {}, {"open " + kService, "create " + kService, "start", "remove"}, milliseconds(0)},
      {"the service exits before running",
       0,
       {ServiceState::start_pending, ServiceState::stopped},
       {"open " + kService, "create " + kService, "start", "query", "query", "stop", "remove"},
       milliseconds(150)},
      {"the service never leaves start pending",
       0,
       {ServiceState::start_pending},
       {},  // 135 queries; checked by their ends below
       milliseconds(20100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Assigned in place: the connect callback refers to this very member, so it reaches the fresh
    // manager without being set again.
    manager_ = FakeServiceManager();
    clock_ = FakeClock();
    // A service made by create starts out from this template, which is how a test scripts a
    // service that does not exist yet.
    manager_.created_template.start_error = c.start_error;
    // The refused start is given no states of its own, so it gets a stopped entry to keep the
    // queue from being empty.
    manager_.created_template.after_start = c.after_start.empty() ? std::deque{ServiceState::stopped} : c.after_start;
    manager_.created_template.after_stop = manager_.created_template.after_start;
    EXPECT_FALSE(install());
    if (!c.calls.empty()) {
      EXPECT_EQ(manager_.calls, c.calls);
    }
    ASSERT_GE(manager_.calls.size(), 2u);
    EXPECT_EQ(manager_.calls.back(), "remove");
    EXPECT_TRUE(manager_.services.at(kService).deleted);
    // Even for the stuck service this is one full wait of 134 x 150 = 20100 ms; cleaning up adds
    // no second wait.
    EXPECT_EQ(clock_.slept, c.slept);
    // The configuration copy holds the private key, so a failed install has to delete it too.
    EXPECT_FALSE(fs::exists(context_.folder.config("TovraAWG")));
  }
}

TEST_F(TunnelServiceTest, AnOldServiceThatDoesNotStopKeepsItsPlace) {
  FakeService& old = manager_.services[kService];
  old.states = {ServiceState::running};
  old.after_stop = {ServiceState::stop_pending};
  // Install and stop share the same rule: a service that does not reach stopped in time is not
  // removed, and install creates nothing in its place.
  for (const bool installing : {true, false}) {
    SCOPED_TRACE(installing ? "install" : "stop");
    manager_.calls.clear();
    clock_ = FakeClock();
    const Status r = installing ? install() : stop_tunnel(context_, config_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "service state transition timed out");
    EXPECT_EQ(clock_.slept, milliseconds(20100));
    EXPECT_EQ(std::count(manager_.calls.begin(), manager_.calls.end(), "remove"), 0);
    EXPECT_EQ(std::count(manager_.calls.begin(), manager_.calls.end(), "create " + kService), 0);
    EXPECT_FALSE(manager_.services.at(kService).deleted);
    // The stop moved the fake on to its stop_pending answers. The second round has to begin with a
    // running service again.
    manager_.services.at(kService).states = {ServiceState::running};
  }
}

TEST_F(TunnelServiceTest, RefusedInputTouchesNoServiceManager) {
  struct Case {
    const char* label;
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a hook in the configuration", "TovraAWG.conf", kConfig + "PostUp = touch /tmp/x\n"},
      {"not a configuration", "TovraAWG.conf", "hello\n"},
      {"a reserved device name", "con.conf", kConfig},
      {"a name of 33 characters", std::string(33, 'a') + ".conf", kConfig},
      {"no .conf ending", "TovraAWG.txt", kConfig},
      {"a route into the machine's LAN", "TovraAWG.conf", kConfig + "AllowedIPs = 192.168.7.0/25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_all(dir_ / "user" / c.file, c.text);
    const std::string path = text::path_text(dir_ / "user" / c.file).value();
    EXPECT_FALSE(install_tunnel(context_, path));
    // Stop and status go by the file name alone. With TovraAWG.conf they would get past the name
    // check and connect, whatever the text says, so only the cases with a bad name try them.
    if (c.file != "TovraAWG.conf") {
      std::string out;
      EXPECT_FALSE(stop_tunnel(context_, path));
      EXPECT_FALSE(tunnel_status(context_, path, out));
    }
    EXPECT_EQ(connects_, 0);
    // No bin folder means that the refusal also came before the programs were copied.
    EXPECT_FALSE(fs::exists(context_.folder.bin()));
  }
}

// What the service would run as root is checked before anything on the
// system changes: a helper that others could swap on the way to it, and an
// engine beside it that is not the pinned one, are refused and nothing is
// copied.
TEST_F(TunnelServiceTest, InstallRefusesWhatItWouldRunUnlessItIsTheAdministratorsOwn) {
  struct Case {
    const char* label;
    void (*spoil)(const fs::path& src);
  } cases[] = {
      {"an engine of other bytes", [](const fs::path& src) {
         write_all(src / std::string(platform::tunnel_engine_file_name()), "another engine");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.spoil(dir_ / "src");
    const Status installed = install();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("is not the pinned one"), std::string::npos) << installed.error().message;
    EXPECT_EQ(connects_, 0);
    EXPECT_FALSE(fs::exists(context_.folder.bin()));
  }
}

TEST_F(TunnelServiceTest, StopRemovesWhateverStateTheServiceIsIn) {
  // No service at all; the configuration file gone.
  fs::remove(dir_ / "user" / "TovraAWG.conf");
  // Stop needs only the path, from which it takes the service name, so a deleted configuration
  // does not keep a tunnel installed. A service that is not there counts as stopped.
  ASSERT_TRUE(stop_tunnel(context_, config_path()));
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"open " + kService}));

  // Already being removed: the query answers 1072 and the stop is skipped.
  manager_.calls.clear();
  // Indexing the map adds the service that was absent until now.
  manager_.services[kService].query_error = platform::kErrorServiceMarkedForDelete;
  ASSERT_TRUE(stop_tunnel(context_, config_path()));
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"open " + kService, "query", "remove"}));

  // Stop pending: waited out, then deleted.
  manager_.calls.clear();
  // A fresh service, since the previous step left this one deleted and with a query error.
  manager_.services[kService] = FakeService{};
  manager_.services[kService].states = {ServiceState::stop_pending, ServiceState::stop_pending, ServiceState::stopped};
  // The same answers after a stop, so the wait ends at stopped whether or not a stop is sent to a
  // service that is already stopping.
  manager_.services[kService].after_stop = manager_.services[kService].states;
  ASSERT_TRUE(stop_tunnel(context_, config_path()));
  EXPECT_EQ(manager_.calls.back(), "remove");
  EXPECT_TRUE(manager_.services[kService].deleted);
}

TEST_F(TunnelServiceTest, StatusSucceedsOnlyWhileTheServiceRuns) {
  std::string out;
  Status r = tunnel_status(context_, config_path(), out);
  EXPECT_FALSE(r);
  // The number in the message is the state's Windows value: 1 stopped, 2 start pending, 3 stop
  // pending.
  for (const auto& [state, answer] : std::vector<std::pair<ServiceState, std::string>>{
           {ServiceState::start_pending, "service is not running: 2"},
           {ServiceState::stop_pending, "service is not running: 3"},
           {ServiceState::stopped, "service is not running: 1"}}) {
    manager_.services[kService].states = {state};
    r = tunnel_status(context_, config_path(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, answer);
  }
  // None of the failed calls wrote to the output; their answer is in the error alone.
  EXPECT_EQ(out, "");
  manager_.services[kService].states = {ServiceState::running};
  ASSERT_TRUE(tunnel_status(context_, config_path(), out));
  EXPECT_EQ(out, "running\n");
}

TEST(ServiceIdentity, NamesFromTheConfigurationPath) {
  struct Case {
    std::string path;
    std::string tunnel;  // empty: refused
  };
  // The name is what follows the last slash or backslash, on either platform, less .conf or
  // .conf.dpapi in lower case. It may have up to 32 characters and no space. Device names are
  // refused in either letter case, but only as a whole name: lpt9 is refused, while COM0 and nul1
  // pass.
  const std::vector<Case> cases = {
      {"C:\\Users\\u\\AppData\\config\\TovraAWG.conf", "TovraAWG"},
      {"/home/u/config/TovraAWG.conf", "TovraAWG"},
      {"wg0.conf.dpapi", "wg0"},
      {"a_b=c+d.e-f.conf", "a_b=c+d.e-f"},
      {std::string(32, 'x') + ".conf", std::string(32, 'x')},
      {std::string(33, 'x') + ".conf", ""},
      {".conf", ""},
      {"TovraAWG.CONF", ""},
      {"Tovra AWG.conf", ""},
      {"dir.conf/", ""},
      {"CON.conf", ""},
      {"lpt9.conf", ""},
      {"COM0.conf", "COM0"},
      {"nul1.conf", "nul1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<ServiceIdentity> id = service_identity(c.path);
    if (c.tunnel.empty()) {
      EXPECT_FALSE(id);
    } else {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(id->tunnel_name, c.tunnel);
      EXPECT_EQ(id->service_name, "AmneziaWGTunnel$" + c.tunnel);
    }
  }
  EXPECT_EQ(service_identity("x/CON.conf").error().message, "Tunnel name is not valid");
}

TEST_F(TunnelServiceTest, ACopyChangedAfterTheInstallIsRefused) {
  const HelperFolder& f = context_.folder;
  ASSERT_TRUE(prepare_helper_folder(f));
  ASSERT_TRUE(install_programs(f, read_programs(context_.programs).value()));
  {
    // The result keeps the engine open. The enclosing block ends before the file is written again
    // below, because on Windows that write would fail while the engine is held.
    auto checked = verify_programs(f, f.helper());
    ASSERT_TRUE(checked) << checked.error().message;
    // What the run starts is what was checked, whatever is written to the
    // file meanwhile: here a sealed copy; on Windows the held file takes no
    // write at all.
    ASSERT_TRUE(checked->engine.bytes_fixed());
    const Status rewritten = platform::write_file_flushed(f.engine(), "other engine");
#ifdef _WIN32
    EXPECT_FALSE(rewritten);
#else
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    std::string held(64, '\0');
    const auto n = checked->engine.read(held);
    ASSERT_TRUE(n) << n.error().message;
    // The read returns how many bytes it filled, here 12 of the 64, and the rest of the buffer is
    // cut off.
    EXPECT_EQ(held.substr(0, *n), "engine bytes");
#endif
  }
  // Not the helper's own copy running.
  EXPECT_FALSE(verify_programs(f, context_.helper_location));
  // Written again because Windows refused the first attempt. Both texts are 12 bytes long, so the
  // difference shows in the contents and not in the size.
  write_all(f.engine(), "other engine");
  const auto changed = verify_programs(f, f.helper());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, f.engine_file + " differs from the copy made at install");
  // Without an engine beside the helper, the install records none and the
  // service refuses to start.
  fs::remove(context_.programs.engine);
  ASSERT_TRUE(install_programs(f, read_programs(context_.programs).value()));
  EXPECT_FALSE(fs::exists(f.engine()));
  EXPECT_EQ(verify_programs(f, f.helper()).error().message,
            "the tunnel engine " + f.engine_file + " is not installed beside the helper");
}

TEST_F(TunnelServiceTest, OnlyConfigurationsInTheHelpersOwnFolderAreLoadedAsAService) {
  const HelperFolder& f = context_.folder;
  ASSERT_TRUE(prepare_helper_folder(f));
  const Result<fs::path> copy = copy_config(f, "TovraAWG", kConfig);
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_all(*copy), kConfig);
  EXPECT_TRUE(is_in_config_dir(f, *copy));
  EXPECT_FALSE(is_in_config_dir(f, dir_ / "user" / "TovraAWG.conf"));
  // This path begins with the configuration folder's own text yet leads out of it, so comparing
  // the beginnings of paths would not be enough.
  EXPECT_FALSE(is_in_config_dir(f, f.config_dir() / ".." / "x.conf"));
  // Only files directly in the folder count; one in a subfolder is refused as well.
  EXPECT_FALSE(is_in_config_dir(f, f.config_dir() / "sub" / "x.conf"));
}

// A NAME.conf.dpapi file holds the text protected for the helper's user:
// it is read unprotected, and a file that is not protected that way (or is
// another user's) is refused, never read as plain text.
TEST_F(TunnelServiceTest, AProtectedConfigurationIsReadThroughTheProtection) {
  // Has to stay in scope to the end of the test, since the text protected on the next line is read
  // back further down.
  tovra::test::ScopedConfigHome key_home(dir_ / "keys");
  const Result<std::string> blob = platform::protect_for_user(kConfig);
  ASSERT_TRUE(blob) << blob.error().message;
  write_all(dir_ / "user" / "wg0.conf.dpapi", *blob);
  const Result<std::string> text = read_tunnel_text(dir_ / "user" / "wg0.conf.dpapi");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, kConfig);
  EXPECT_TRUE(load_tunnel_config(context_, dir_ / "user" / "wg0.conf.dpapi"));

  // The text is a configuration that loads under a .conf name. Its refusal comes from the .dpapi
  // ending, which decides how the file is read.
  write_all(dir_ / "user" / "plain.conf.dpapi", kConfig);
  const Result<wgconf::TunnelConfig> plain = load_tunnel_config(context_, dir_ / "user" / "plain.conf.dpapi");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message.starts_with("the protected configuration cannot be read: "))
      << plain.error().message;
  // A .conf file is the text itself.
  EXPECT_EQ(read_tunnel_text(dir_ / "user" / "TovraAWG.conf").value_or(""), kConfig);
}

}  // namespace
}  // namespace tovra::awg::test
