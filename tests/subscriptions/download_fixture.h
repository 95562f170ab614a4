#pragma once
// The scripted HTTPS server and the download environment the subscription
// tests share: test host names resolve to 127.0.0.1, and the address rule
// admits exactly that address, so the address checks stay on; pauses are
// recorded instead of slept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovra::test {

inline const TestCertificates& subscription_test_certificates() {
  static const TestCertificates certs = make_test_certificates({"sub.test", "other.test", "mixed.test"});
  return certs;
}

class DownloadFixture : public ::testing::Test {
 protected:
  DownloadFixture()
      : server_(subscription_test_certificates(), [this](const SeenRequest& r) { return answer(r); }),
        paths_(state::AppPaths::under(dir_.path())) {
    std::filesystem::create_directories(paths_.logs_dir);
    env_.resolve = [this](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
      ++lookups_;
      if (host == "sub.test" || host == "other.test") return std::vector<std::string>{"127.0.0.1"};
      if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "10.0.0.1"};
      if (host == "empty.test") return std::vector<std::string>{};
      if (host == "slow.test") {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::vector<std::string>{"127.0.0.1"};
      }
      return fail("no such host");
    };
    env_.address_allowed = [](const subscriptions::IpAddress& a) {
      return a == subscriptions::ipv4_address(127, 0, 0, 1);
    };
    env_.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(m_);
      pauses_.push_back(d.count());
    };
    env_.get_env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "OS") return "TestOS";
      if (name == "LANG") return "en-US";
      return std::nullopt;
    };
    env_.extra_ca_pem = subscription_test_certificates().ca_pem;
  }

  // The answer to one request; tests set `script_`.
  ScriptedResponse answer(const SeenRequest& r) {
    std::function<ScriptedResponse(const SeenRequest&, int)> script;
    int n = 0;
    {
      std::lock_guard lk(m_);
      script = script_;
      n = ++answered_;
    }
    return script ? script(r, n) : ScriptedResponse{};
  }
  void script(std::function<ScriptedResponse(const SeenRequest&, int)> s) {
    std::lock_guard lk(m_);
    script_ = std::move(s);
  }

  std::string url(std::string_view host, std::string_view path = "/sub") const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(path);
  }
  std::vector<long long> pauses() {
    std::lock_guard lk(m_);
    return pauses_;
  }
  std::string log_text() const { return read_all(paths_.logs_dir / "tovra.log"); }

  TempDir dir_;
  HttpsServer server_;
  state::AppPaths paths_;
  subscriptions::DownloadEnvironment env_;
  std::atomic<int> lookups_{0};
  std::mutex m_;
  std::function<ScriptedResponse(const SeenRequest&, int)> script_;
  int answered_ = 0;
  std::vector<long long> pauses_;
};

}  // namespace tovra::test
