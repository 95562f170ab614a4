#pragma once
// What the end-to-end runs of the application host on the real cores set up
// alike, on loopback in a namespace with only loopback: the local check
// target that stands in for the program's public ones, a VLESS test server
// and its link, the cores in a data folder, the host's options and its
// settings for a proxy-mode start, and commands through its dispatcher.
// Shared by the tests of tests/runtime/with_cores and the connect benchmarks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/app/app_host.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/support/https_server.h"

namespace tovra::test::e2e {

// An HTTPS server on 127.0.0.1 with a test root that answers every request
// with 204, or with the status a test sets.
class CheckTarget {
 public:
  CheckTarget();
  // https://127.0.0.1:<port>/generate_204
  std::string url() const;
  const std::string& ca_pem() const { return certs_.ca_pem; }
  void answer_with(int status) { status_ = status; }

 private:
  TestCertificates certs_;
  std::atomic<int> status_{204};
  HttpsServer server_;
};

// A sing-box server with one plain VLESS inbound on kServerAddress:port for
// the test key's user, and the link a provider would hand out for it.
json::Value vless_server(const KeyMaterial& keys, std::uint16_t port);
std::string vless_link(const KeyMaterial& keys, std::uint16_t port, const std::string& name);

// `program` (sing-box or Xray) running `config`, which is written to
// dir/<name>.json; it logs to dir/<name>.log.
std::unique_ptr<ChildProcess> start_server(const std::string& program, const json::Value& config,
                                           const std::filesystem::path& dir, const std::string& name);

// The server record of a share link under `id`; none when the link does not
// import.
std::optional<state::TovraServer> server_record(const std::string& link, const std::string& id);

// The cores where the program finds them by name: links in `core_dir` (made
// when missing). An empty path links nothing.
void link_cores(const std::filesystem::path& core_dir, const std::string& sing_box, const std::string& xray = "");

// A host on `data_dir` whose connection checks go to `check` only.
app::AppHostOptions host_options(const std::filesystem::path& data_dir, const CheckTarget& check);

// Every DNS server on loopback and the health and ping URLs at `check_url`.
void use_loopback_checks(state::TovraSettings& settings, const std::string& check_url);
// Those, and proxy mode on `port` with neither the control API nor the
// automatic server choice.
void use_proxy_mode(state::TovraSettings& settings, std::uint16_t port, const std::string& check_url);

// A command through the host's dispatcher: its reply once the host is idle
// again, or as soon as it comes (the other commands and tasks may still run).
enum class Until { idle, reply };
shell::CommandReply command(app::AppHost& host, std::string_view name, std::string_view args = "{}",
                            Until until = Until::idle);

// The named files of `logs_dir` that exist, each under a "--- NAME:" line.
std::string log_texts(const std::filesystem::path& logs_dir, std::initializer_list<const char*> names);

// For a benchmark's main, before any thread: enters a namespace with only
// loopback and checks that sing-box is installed; false, with the reason on
// standard error, when either fails.
bool enter_loopback_with_sing_box(const char* program, const std::string& sing_box);

}  // namespace tovra::test::e2e
