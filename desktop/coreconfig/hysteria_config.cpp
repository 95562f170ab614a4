#include "desktop/coreconfig/hysteria_config.h"

#include <string>

#include "desktop/coreconfig/messages.h"
#include "desktop/servers/hysteria2_core_link.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig {

// The official core reads the share link itself, so the configuration hands
// it a link instead of the server's parameters: one written anew from what
// this program reads of the stored link, so that no key it does not check
// reaches the core.
Result<json::Value> build_hysteria_config(const state::TovraServer& server, const json::Value& raw,
                                          std::uint16_t socks_port, const LoopbackSocksAuth& auth) {
  if (!state::is_official_hysteria2_compatible(server, raw)) return fail(std::string(msg::kHysteriaNotCompatible));
  if (socks_port <= 1023) return fail(std::string(msg::kHysteriaPortInvalid));
  TOVRA_TRY(check_loopback_socks_auth(auth));

  const std::string* stored = raw.get_string("_raw_link");
  TOVRA_ASSIGN(std::string core_link, servers::hysteria2_core_link(stored != nullptr ? *stored : std::string()));

  json::Object socks{{"listen", "127.0.0.1:" + std::to_string(socks_port)},
                     {"username", auth.username},
                     {"password", auth.password},
                     {"disableUDP", false}};
  return json::Value(json::Object{{"server", std::move(core_link)}, {"socks5", std::move(socks)}, {"lazy", false}});
}

}  // namespace tovra::coreconfig
