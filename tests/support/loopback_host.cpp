#include "tests/support/loopback_host.h"

#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "desktop/servers/share_link.h"
#include "desktop/shell/launch_at_login.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/support/net_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {

namespace fs = std::filesystem;

CheckTarget::CheckTarget()
    : certs_(make_test_certificates({"localhost"})), server_(certs_, [this](const SeenRequest&) {
        ScriptedResponse answer;
        answer.status = status_;
        return answer;
      }) {}

std::string CheckTarget::url() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/generate_204"; }

json::Value vless_server(const KeyMaterial& keys, std::uint16_t port) {
  return sing_box_server(
      json::Array{sing_box_inbound("vless", port, {{"users", json::Array{json::Object{{"uuid", keys.uuid}}}}})});
}

std::string vless_link(const KeyMaterial& keys, std::uint16_t port, const std::string& name) {
  return "vless://" + keys.uuid + "@" + kServerAddress + ":" + std::to_string(port) + "?security=none&type=tcp#" +
         name;
}

std::unique_ptr<ChildProcess> start_server(const std::string& program, const json::Value& config, const fs::path& dir,
                                           const std::string& name) {
  const fs::path file = dir / (name + ".json");
  write_all(file, json::to_indented(config));
  return std::make_unique<ChildProcess>(program, std::vector<std::string>{"run", "-c", file.string()},
                                        dir / (name + ".log"));
}

std::optional<state::TovraServer> server_record(const std::string& link, const std::string& id) {
  std::optional<state::TovraServer> server = servers::parse_share_link(link, 0);
  if (server) server->id = id;
  return server;
}

void link_cores(const fs::path& core_dir, const std::string& sing_box, const std::string& xray) {
  fs::create_directories(core_dir);
  if (!sing_box.empty()) fs::create_symlink(sing_box, core_dir / "sing-box");
  if (!xray.empty()) fs::create_symlink(xray, core_dir / "xray");
}

app::AppHostOptions host_options(const fs::path& data_dir, const CheckTarget& check) {
  app::AppHostOptions options{data_dir, {shell::running_program_path}, {}};
  options.connection.check_endpoints.public_targets = {check.url()};
  options.connection.check_endpoints.extra_ca_pem = check.ca_pem();
  return options;
}

void use_loopback_checks(state::TovraSettings& settings, const std::string& check_url) {
  for (std::string* dns : {&settings.remote_dns, &settings.local_dns, &settings.dns_primary, &settings.dns_secondary}) {
    *dns = kClientAddress;
  }
  settings.health_check_url = check_url;
  settings.ping_test_url = check_url;
}

void use_proxy_mode(state::TovraSettings& settings, std::uint16_t port, const std::string& check_url) {
  settings.connection_mode = "proxy";
  settings.proxy_port = port;
  settings.clash_api_enabled = false;
  settings.fastest_enabled = false;
  use_loopback_checks(settings, check_url);
}

shell::CommandReply command(app::AppHost& host, std::string_view name, std::string_view args, Until until) {
  // Shared with the reply sink: the sink may still be inside set_value when
  // the reply is taken.
  const auto reply = std::make_shared<std::promise<shell::CommandReply>>();
  host.dispatcher().dispatch_command(name, *json::parse(args),
                                     [reply](shell::CommandReply r) { reply->set_value(std::move(r)); });
  if (until == Until::idle) host.wait_idle();
  return reply->get_future().get();
}

std::string log_texts(const fs::path& logs_dir, std::initializer_list<const char*> names) {
  std::string text;
  for (const char* name : names) {
    const fs::path file = logs_dir / name;
    if (fs::exists(file)) text += std::string("\n--- ") + name + ":\n" + read_all(file);
  }
  return text;
}

bool enter_loopback_with_sing_box(const char* program, const std::string& sing_box) {
  if (!enter_loopback_only_namespace()) {
    std::fprintf(stderr, "%s: no network namespace with only loopback could be made (root is needed)\n", program);
    return false;
  }
  if (sing_box.empty()) {
    std::fprintf(stderr, "%s: sing-box is not installed\n", program);
    return false;
  }
  return true;
}

}  // namespace tovra::test::e2e
