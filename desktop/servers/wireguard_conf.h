#pragma once
// WireGuard and AmneziaWG configuration text (wg-quick / awg-quick form):
// read into one server record, and composed from parts and read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/wgconf/awg_keys.h"
#include "desktop/servers/stream_security.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// The server of a configuration text, or the first error that applies
// ("WireGuard hook commands are not allowed", "WireGuard Interface.PrivateKey
// is missing or invalid", ...).
Result<TovraServer> parse_wireguard_conf(std::string_view text);

struct AwgParameter {
  std::string value;
  std::string name;  // canonical, e.g. "Jc"
  int generation = 2;
};

// The parts of one tunnel, as links and Clash entries give them.
struct WireGuardParts {
  std::string name;
  std::string protocol;  // "amneziawg" or "wireguard"
  std::string host;
  std::uint16_t port = 0;
  std::string private_key;
  std::vector<std::string> addresses;
  std::string public_key;
  std::vector<std::string> allowed_ips;
  std::optional<std::string> pre_shared_key;
  std::optional<std::uint64_t> persistent_keepalive;
  std::vector<std::string> dns;
  std::optional<std::uint64_t> mtu;
  std::vector<std::string> reserved;
  std::vector<AwgParameter> awg_parameters;
};

// Composes the awg-quick text and reads it back; nothing when a part fails
// the checks or the text is refused.
std::optional<TovraServer> build_wireguard_server(const WireGuardParts& parts);

// Adjusts a server parsed from text found inside a link: the AmneziaWG mark of
// the link's scheme and the link's name.
TovraServer finish_conf_server(TovraServer server, const std::optional<std::string>& name, bool amneziawg_mark,
                               std::string_view text);

using wgconf::normalize_awg_key;

// Decodes leniently to exactly 32 bytes.
bool is_valid_wg_key(std::string_view text);

// Helpers of the field-by-field WireGuard link.
std::optional<std::string> address_or_addresses(const QueryMap& query);
std::string default_wireguard_name(const std::optional<std::string>& name, std::string_view protocol,
                                   std::string_view host);
std::optional<std::vector<std::string>> optional_comma_list(const std::optional<std::string>& value);
std::optional<std::uint64_t> parse_optional_u64(const std::optional<std::string>& value);

}  // namespace tovra::servers
