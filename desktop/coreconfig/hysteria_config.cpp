#include "desktop/coreconfig/hysteria_config.h"

#include <string>
#include <string_view>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig {

// The official core reads the share link itself, so the configuration hands
// it the link (without its name fragment) instead of the server's parameters.
Result<json::Value> build_hysteria_config(const state::TovraServer& server, const json::Value& raw,
                                          std::uint16_t socks_port, const LoopbackSocksAuth& auth) {
  if (!state::is_official_hysteria2_compatible(server, raw)) return fail(std::string(msg::kHysteriaNotCompatible));
  if (socks_port <= 1023) return fail(std::string(msg::kHysteriaPortInvalid));
  TOVRA_TRY(check_loopback_socks_auth(auth));

  const std::string* stored = raw.get_string("_raw_link");
  std::string_view link = stored != nullptr ? std::string_view(*stored) : std::string_view();
  link = text::trim(link.substr(0, link.find('#')));
  if (link.empty() || text::has_control_characters(link)) return fail(std::string(msg::kHysteriaLinkInvalid));

  json::Object socks{{"listen", "127.0.0.1:" + std::to_string(socks_port)},
                     {"username", auth.username},
                     {"password", auth.password},
                     {"disableUDP", false}};
  return json::Value(json::Object{{"server", link}, {"socks5", std::move(socks)}, {"lazy", false}});
}

}  // namespace tovra::coreconfig
