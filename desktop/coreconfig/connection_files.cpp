#include "desktop/coreconfig/connection_files.h"

#include <optional>
#include <utility>

#include "common/json/value.h"
#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/hysteria_config.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::coreconfig {

Result<ConnectionFiles> build_connection_files(const state::TovraServer& server, state::CheckedServer checked,
                                               const state::TovraSettings& settings, const ConnectionInputs& inputs) {
  using state::ConnectionEngine;
  state::ParsedServer parsed = std::move(checked).take();
  json::Value& raw = parsed.raw;
  ConnectionFiles out;
  out.engine = parsed.engine;
  auto add = [&out](std::string_view name, std::string content) {
    out.files.push_back({std::string(name), std::move(content)});
  };

  switch (out.engine) {
    case ConnectionEngine::AmneziaWg: {
      TOVRA_ASSIGN(std::string conf, awg_quick_config(server));
      add(kAwgConfigFile, std::move(conf));
      return out;
    }
    case ConnectionEngine::SingBox: {
      TOVRA_ASSIGN(json::Value doc, build_sing_box_config(server, std::move(raw), settings, inputs.config_dir, server.address,
                                                          inputs.rule_set_folder, inputs.clash_api_secret, inputs.clash_api_port,
                                                          inputs.own_addresses));
      add(kSingBoxConfigFile, json::to_indented(doc));
      return out;
    }
    case ConnectionEngine::SingBoxXray: {
      TOVRA_ASSIGN(json::Value sidecar, build_xray_config(server, raw, inputs.sidecar_port, inputs.socks_auth,
                                                          state::is_provider_routing_active(settings),
                                                          inputs.xray_hop_port));
      add(kXrayConfigFile, json::to_indented(sidecar));
      break;
    }
    case ConnectionEngine::SingBoxHysteria: {
      TOVRA_ASSIGN(json::Value sidecar, build_hysteria_config(server, raw, inputs.sidecar_port, inputs.socks_auth));
      add(kHysteriaConfigFile, json::to_indented(sidecar));
      break;
    }
  }
  const CoreFacts& sidecar = core_facts(*engine_facts(out.engine).sidecar);
  const std::uint16_t hop_port = sidecar.hop == HopProtocol::vless ? inputs.xray_hop_port : inputs.sidecar_port;
  const SidecarHop hop{sidecar.hop, hop_port, inputs.socks_auth,
                       std::string(sidecar.program) + inputs.program_suffix, inputs.sidecar_process_path,
                       inputs.sidecar_server_addresses};
  TOVRA_ASSIGN(json::Value chained,
               build_chained_sing_box_config(server, raw, settings, inputs.config_dir, hop, inputs.rule_set_folder,
                                             inputs.clash_api_secret, inputs.clash_api_port, inputs.own_addresses));
  add(kSingBoxConfigFile, json::to_indented(chained));
  return out;
}

}  // namespace tovra::coreconfig
