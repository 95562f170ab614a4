// The outside cores that scripts/cores.sh builds: each is the recorded
// binary, reports the pinned release, and reads the configuration forms the
// program writes. The paths come from the TOVRA_*_PATH cache variables; a core
// whose path is empty is skipped (CI always sets them).

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tovra {
namespace {

struct Core {
  const char* name;
  const char* variable;  // the cache variable that gives the path
  const char* path;
  const char* version;
  const char* sha256;
};

const Core kSingBox{"sing-box", "TOVRA_SING_BOX_PATH", TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_VERSION, TOVRA_SING_BOX_SHA256};
const Core kXray{"xray", "TOVRA_XRAY_PATH", TOVRA_XRAY_PATH, TOVRA_XRAY_VERSION, TOVRA_XRAY_SHA256};
const Core kHysteria{"hysteria", "TOVRA_HYSTERIA_PATH", TOVRA_HYSTERIA_PATH, TOVRA_HYSTERIA_VERSION, TOVRA_HYSTERIA_SHA256};

void PrintTo(const Core& core, std::ostream* os) { *os << core.name; }

#define SKIP_IF_ABSENT(core)                                                                      \
  if (std::string((core).path).empty())                                                           \
  GTEST_SKIP() << (core).name << " is not installed (" << (core).variable << " is empty): "       \
               << "scripts/cores.sh builds it (its warnings name a core it could not get), and " \
               << "scripts/test.sh passes the cores.cmake it prints to cmake with -C"

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs `program args...` to its end, with no shell in between.
Outcome run(const std::string& program, std::vector<std::string> args) {
  Outcome result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::string argv0 = program;
  std::vector<char*> argv{argv0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "posix_spawn " << program << ": " << spawned;
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---- every core ---------------------------------------------------------------

class CoreBinary : public testing::TestWithParam<Core> {};

TEST_P(CoreBinary, HashesToTheRecordedSha256) {
  const Core& core = GetParam();
  SKIP_IF_ABSENT(core);
  const std::string bytes = test::read_all(core.path);
  ASSERT_FALSE(bytes.empty()) << core.path << " is missing or empty";
  EXPECT_EQ(text::hex_lower(platform::sha256(bytes)), core.sha256) << core.path;
}

INSTANTIATE_TEST_SUITE_P(Cores, CoreBinary, testing::Values(kSingBox, kXray, kHysteria),
                         [](const testing::TestParamInfo<Core>& param) {
                           std::string name = param.param.name;
                           std::erase(name, '-');
                           return name;
                         });

// ---- sing-box -------------------------------------------------------------------

TEST(SingBox, VersionNamesThePinnedReleaseAndTheNeededTags) {
  SKIP_IF_ABSENT(kSingBox);
  const Outcome r = run(kSingBox.path, {"version"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(std::string("sing-box version ") + kSingBox.version + "\n"), std::string::npos)
      << r.output;
  const auto tags_at = r.output.find("Tags: ");
  ASSERT_NE(tags_at, std::string::npos) << r.output;
  const std::string tags = "," + r.output.substr(tags_at + 6, r.output.find('\n', tags_at) - tags_at - 6) + ",";
  for (const char* tag : {"with_quic", "with_utls", "with_clash_api", "with_gvisor"}) {
    EXPECT_NE(tags.find(std::string(",") + tag + ","), std::string::npos) << tag << " missing from " << tags;
  }
}

// A configuration of the 1.13 form: one mixed inbound on loopback, one direct
// outbound, and what `extra_outbound` / `extra_top` add.
std::string sing_box_config(const std::string& extra_outbound = "", const std::string& extra_top = "") {
  return R"({"log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 20808}],
  "outbounds": [)" +
         extra_outbound + R"({"type": "direct", "tag": "direct"}],
  "route": {"final": "direct"})" +
         extra_top + "}\n";
}

Outcome sing_box_check(const std::string& config) {
  test::TempDir dir;
  test::write_all(dir / "config.json", config);
  return run(kSingBox.path, {"check", "-c", (dir / "config.json").string()});
}

TEST(SingBox, ChecksTheMinimalConfiguration) {
  SKIP_IF_ABSENT(kSingBox);
  const Outcome r = sing_box_check(sing_box_config());
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Each feature fails `check` with "... is not included in this build" when
// its build tag is missing.
TEST(SingBox, ChecksConfigurationsThatNeedTheBuildTags) {
  SKIP_IF_ABSENT(kSingBox);
  constexpr const char* kTls = R"("server": "127.0.0.1", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
     "tls": {"enabled": true, "server_name": "example.com", "utls": {"enabled": true, "fingerprint": "chrome")";
  const struct {
    const char* feature;
    std::string config;
  } cases[] = {
      {"uTLS", sing_box_config(std::string(R"({"type": "vless", "tag": "p", )") + kTls + "}}},")},
      {"REALITY", sing_box_config(std::string(R"({"type": "vless", "tag": "p", "flow": "xtls-rprx-vision", )") + kTls +
                                  R"(}, "reality": {"enabled": true,
        "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "short_id": "0123abcd"}}},)")},
      {"QUIC (Hysteria 2)",
       sing_box_config(R"({"type": "hysteria2", "tag": "p", "server": "127.0.0.1", "server_port": 8443,
        "password": "secret", "tls": {"enabled": true, "server_name": "example.com"}},)")},
      {"Clash API",
       sing_box_config("", R"(, "experimental": {"clash_api": {"external_controller": "127.0.0.1:29090"}})")},
  };
  for (const auto& c : cases) {
    const Outcome r = sing_box_check(c.config);
    EXPECT_EQ(r.exit_code, 0) << c.feature << ":\n" << r.output;
  }
}

TEST(SingBox, RejectsInvalidConfigurations) {
  SKIP_IF_ABSENT(kSingBox);
  const struct {
    const char* config;
    const char* named;  // the core's message names the fault
  } cases[] = {
      {R"({"inbounds": [{"type": "mixed", "listen": "not-an-address", "listen_port": 20808}],
           "outbounds": [{"type": "direct"}]})",
       "inbounds[0].listen"},
      {R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "a"}]})", "duplicate"},
      {R"({"outbounds": [{"type": "direct", "tag": "a"})", "decode config"},
  };
  for (const auto& c : cases) {
    const Outcome r = sing_box_check(c.config);
    EXPECT_NE(r.exit_code, 0) << c.config;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << c.config << "\n" << r.output;
  }
}

// ---- Xray -----------------------------------------------------------------------

Outcome xray_test(const std::string& config) {
  test::TempDir dir;
  test::write_all(dir / "config.json", config);
  return run(kXray.path, {"run", "-test", "-c", (dir / "config.json").string()});
}

TEST(Xray, VersionNamesThePinnedRelease) {
  SKIP_IF_ABSENT(kXray);
  const Outcome r = run(kXray.path, {"version"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind(std::string("Xray ") + kXray.version + " ", 0), 0U) << r.output;
}

TEST(Xray, TestsTheMinimalConfiguration) {
  SKIP_IF_ABSENT(kXray);
  const Outcome r = xray_test(R"({"log": {"loglevel": "warning"},
    "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 21080,
                  "settings": {"udp": true}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Configuration OK"), std::string::npos) << r.output;
}

TEST(Xray, RejectsAnUnknownProtocol) {
  SKIP_IF_ABSENT(kXray);
  const Outcome r = xray_test(R"({"inbounds": [{"protocol": "no-such-protocol", "listen": "127.0.0.1", "port": 21080}],
    "outbounds": [{"protocol": "freedom"}]})");
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("no-such-protocol"), std::string::npos) << r.output;
}

// ---- Hysteria 2 -------------------------------------------------------------------

TEST(Hysteria, VersionNamesThePinnedRelease) {
  SKIP_IF_ABSENT(kHysteria);
  const Outcome r = run(kHysteria.path, {"version"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(kHysteria.version), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tovra
