// The helper's tunnel on Linux, end to end, in two network namespaces of the
// test's own: a WireGuard peer (the same userspace engine) with an HTTP
// server behind it in one, the helper's tunnel service in the other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/hidden_command.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "tests/support/net_namespace.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovra::test::NetNamespace;
using tovra::test::read_all;
using tovra::test::write_all;

struct KeyPair {
  std::string private_b64;
  std::string public_b64;
  std::string private_hex;
  std::string public_hex;
};

KeyPair key_pair(unsigned char seed) {
  unsigned char priv[32];
  std::memset(priv, seed, sizeof priv);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  const std::string p(reinterpret_cast<char*>(priv), 32);
  const std::string q(reinterpret_cast<char*>(pub), 32);
  return {text::base64_encode(p), text::base64_encode(q), text::hex_lower(p), text::hex_lower(q)};
}

std::string uapi(const std::string& name, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  std::string reply;
  for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string request = body + "\n";
  if (::write(fd, request.data(), request.size()) > 0) {
    char buf[4096];
    while (reply.find("\n\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// One GET over TCP from the calling thread's namespace; the body, or "" on
// any failure (2 s at most).
std::string http_get(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) > 0) {
      char buf[1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

class TunnelNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    a_ = NetNamespace::create(why);
    if (!a_) GTEST_SKIP() << why;
    b_ = NetNamespace::create(why);
    ASSERT_TRUE(b_) << why;
    const std::string tag = std::to_string(::getpid() % 100000);
    peer_if_ = "wgp" + tag;
    tunnel_ = "Tovra" + tag;
    ASSERT_TRUE(tovra::test::link_veth(*a_, *b_, {"va" + tag, "10.231.0.1/24", "vb" + tag, "10.231.0.2/24"}));

    // The peer: the engine in namespace a, with 10.99.0.1 on its interface
    // and 192.0.2.80 (reachable only through the tunnel) on loopback.
    platform::ProcessCommand engine;
    const std::vector<std::string> argv = a_->command({TOVRA_WIREGUARD_GO, "-f", peer_if_});
    engine.program = argv[0];
    engine.args.assign(argv.begin() + 1, argv.end());
    auto started = platform::start_process(engine);
    ASSERT_TRUE(started) << started.error().message;
    peer_.emplace(std::move(*started));
    const std::string reply = uapi(peer_if_, "set=1\nprivate_key=" + server_.private_hex +
                                                  "\nlisten_port=51820\npublic_key=" + client_.public_hex +
                                                  "\nallowed_ip=10.99.0.2/32\n");
    ASSERT_NE(reply.find("errno=0"), std::string::npos) << reply;
    ASSERT_TRUE(a_->run({"ip", "address", "add", "10.99.0.1/24", "dev", peer_if_}));
    ASSERT_TRUE(a_->run({"ip", "link", "set", peer_if_, "up"}));
    ASSERT_TRUE(a_->run({"ip", "address", "add", "192.0.2.80/32", "dev", "lo"}));

    // An HTTP server on every address of namespace a.
    listener_ = a_->inside([] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(8080);
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::listen(fd, 8);
      return fd;
    });
    server_thread_ = std::thread([fd = listener_] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        char buf[1024];
        (void)::read(c, buf, sizeof buf);
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\nthrough the tunnel";
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
    root_env_.emplace("TOVRA_AWG_TEST_ROOT", text::path_text(dir_ / "root").value());
  }

  void TearDown() override {
    if (!a_) return;
    if (b_) (void)helper({"stop", config_path()});
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (server_thread_.joinable()) server_thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (peer_) {
      // Asked first, so that the engine removes its control socket.
      if (peer_->ask_to_end()) (void)peer_->wait_for(2s);
      peer_->kill_tree();
    }
  }

  std::string config_path() const { return text::path_text(dir_ / "user" / (tunnel_ + ".conf")).value(); }

  void write_config(const std::string& allowed, const std::string& extra = "") {
    write_all(dir_ / "user" / (tunnel_ + ".conf"),
              "[Interface]\nPrivateKey = " + client_.private_b64 + "\nAddress = 10.99.0.2/32\n" + extra +
                  "\n[Peer]\nPublicKey = " + server_.public_b64 + "\nEndpoint = 10.231.0.1:51820\nAllowedIPs = " +
                  allowed + "\nPersistentKeepalive = 25\n");
  }

  // The helper run in namespace b: its exit code and standard output.
  std::pair<std::uint32_t, std::string> helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TOVRA_AWG_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = b_->command(argv);
    platform::ProcessCommand command;
    command.program = argv[0];
    command.args.assign(argv.begin() + 1, argv.end());
    const auto out = platform::run_hidden_command(command, 40s);
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return {999, ""};
    return {out->status.code, out->stdout_bytes};
  }

  std::string in_b(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_TRUE(b_->run(argv, out));
    return out;
  }
  std::string get_from_b(const std::string& ip) { return b_->inside([&] { return http_get(ip, 8080); }); }

  tovra::test::TempDir dir_;
  std::unique_ptr<NetNamespace> a_;
  std::unique_ptr<NetNamespace> b_;
  KeyPair server_ = key_pair(2);
  KeyPair client_ = key_pair(1);
  std::string peer_if_;
  std::string tunnel_;
  std::optional<platform::ChildProcess> peer_;
  int listener_ = -1;
  std::thread server_thread_;
  std::optional<tovra::test::ScopedEnvVar> root_env_;
};

TEST_F(TunnelNetnsTest, SplitTunnelCarriesThePeersNetworkOnly) {
  write_config("10.99.0.0/24");
  ASSERT_EQ(helper({"validate", config_path()}).first, 0u);
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(helper({"status", config_path()}), (std::pair<std::uint32_t, std::string>{0, "running\n"}));

  EXPECT_NE(in_b({"ip", "address", "show", "dev", tunnel_}).find("inet 10.99.0.2/32"), std::string::npos);
  EXPECT_NE(in_b({"ip", "route", "show", "dev", tunnel_}).find("10.99.0.0/24"), std::string::npos);
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
  // Nothing else goes into the tunnel.
  EXPECT_EQ(get_from_b("192.0.2.80"), "");
  // The administrators' copy of the configuration is gone once it runs.
  EXPECT_FALSE(fs::exists(dir_ / "root" / "config" / (tunnel_ + ".conf")));

  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  EXPECT_EQ(helper({"status", config_path()}).first, 1u);
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
  EXPECT_EQ(in_b({"ip", "route", "show", "table", "all", "10.99.0.0/24"}), "");
  // A second stop finds nothing to do.
  EXPECT_EQ(helper({"stop", config_path()}).first, 0u);
}

TEST_F(TunnelNetnsTest, FullTunnelTakesEverythingButTheEnginesOwnPackets) {
  const std::string rules_before = in_b({"ip", "rule", "show"});
  write_config("0.0.0.0/0");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(get_from_b("192.0.2.80"), "through the tunnel");
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
  EXPECT_NE(in_b({"ip", "route", "show", "table", "51820"}).find("default dev " + tunnel_), std::string::npos);
  EXPECT_NE(in_b({"ip", "rule", "show"}), rules_before);

  // Installing again replaces the running service with the new one.
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(get_from_b("192.0.2.80"), "through the tunnel");

  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  EXPECT_EQ(in_b({"ip", "rule", "show"}), rules_before);
  EXPECT_EQ(in_b({"ip", "route", "show", "table", "51820"}), "");
  EXPECT_EQ(get_from_b("192.0.2.80"), "");
}

TEST_F(TunnelNetnsTest, AmneziaWgObfuscationIsRefusedHere) {
  // With every parameter 0 it is plain WireGuard and runs.
  write_config("10.99.0.0/24", "Jc = 0\nS1 = 0\nH1 = 0\n");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);

  write_config("10.99.0.0/24", "Jc = 4\nJmin = 40\nJmax = 70\n");
  EXPECT_EQ(helper({"validate", config_path()}).first, 1u);
  EXPECT_EQ(helper({"install", config_path()}).first, 1u);
  EXPECT_EQ(helper({"status", config_path()}).first, 1u);
  EXPECT_NE(read_all(dir_ / "root" / "log" / "tovra-awg-service.log")
                .find("install: this configuration uses AmneziaWG obfuscation, which needs the AmneziaWG engine"),
            std::string::npos);
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
}

TEST_F(TunnelNetnsTest, TheServiceRunsOnlyTheCopiesAndConfigurationsItWasGiven) {
  write_config("10.99.0.0/24");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  const fs::path root = dir_ / "root";
  const std::string helper_copy = text::path_text(root / "bin" / fs::path(TOVRA_AWG_HELPER).filename()).value();

  struct Case {
    const char* label;
    std::function<void()> change;
    std::string config;  // the service's configuration path
    std::string logged;
  };
  const std::string own_config = text::path_text(root / "config" / (tunnel_ + ".conf")).value();
  const std::vector<Case> cases = {
      {"a configuration outside the helper's folder", [] {}, config_path(),
       "the configuration is outside the helper's folder"},
      {"an engine changed after the copy",
       [&] {
         write_all(root / "config" / (tunnel_ + ".conf"), read_all(config_path()));
         write_all(root / "bin" / "wireguard-go", "#!/bin/sh\nexit 0\n");
       },
       own_config, "wireguard-go differs from the copy made at install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    auto manager = platform::connect_service_manager(root / "state");
    ASSERT_TRUE(manager);
    auto service = (*manager)->create(
        platform::ServiceSpec{"AmneziaWGTunnel$" + tunnel_, "t", {helper_copy, "/tunnelservice", c.config}, {}, {}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(b_->inside([&] { return static_cast<bool>((*service)->start()); }));
    platform::ServiceStatus st;
    for (int i = 0; i < 200; ++i) {
      st = *(*service)->query();
      if (st.state == platform::ServiceState::stopped) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(st.state, platform::ServiceState::stopped);
    EXPECT_EQ(st.win32_exit_code, platform::kErrorServiceSpecificError);
    EXPECT_EQ(st.service_exit_code, 1u);
    EXPECT_NE(read_all(root / "log" / (tunnel_ + ".log")).find(c.logged), std::string::npos);
    ASSERT_TRUE((*service)->remove());
  }
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
}

}  // namespace
}  // namespace tovra::awg::test
