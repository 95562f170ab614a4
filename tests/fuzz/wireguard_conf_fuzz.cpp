// The WireGuard text reader never crashes and refuses with one of its own
// texts. An accepted text gives a server at the first peer's endpoint; an
// AmneziaWG server keeps the text exactly as given, a WireGuard one drops it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/servers/server_identity.h"
#include "desktop/servers/wireguard_conf.h"
#include "tests/fuzz/server_checks.h"

namespace {

bool is_reader_error(std::string_view message) {
  for (std::string_view known : {"WireGuard hook commands are not allowed",
                                 "WireGuard Interface.PrivateKey is missing or invalid",
                                 "WireGuard Interface.Address is missing", "WireGuard configuration has no peers",
                                 "WireGuard Peer.PublicKey is missing or invalid", "WireGuard Peer.AllowedIPs is missing",
                                 "WireGuard Peer.Endpoint is missing or invalid"}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string text = fuzz::utf8_text(data, size);
  auto server = servers::parse_wireguard_conf(text);
  if (!server) {
    fuzz::check(is_reader_error(server.error().message), "refusal uses one of the reader's texts");
    return 0;
  }
  const json::Value raw = server->raw.parse();
  fuzz::check(server->id == "srv-1" && server->order == 0, "id srv-1, order 0");
  fuzz::check(server->protocol == "wireguard" || server->protocol == "amneziawg", "WireGuard protocol");
  const std::string* type = raw.get_string("type");
  fuzz::check(type != nullptr && *type == server->protocol, "raw type is the protocol");
  const std::string* tag = raw.get_string("tag");
  fuzz::check(tag != nullptr && *tag == server->name && server->tag == server->name, "raw tag is the name");
  const json::Value* peers = raw.get("peers");
  fuzz::check(peers != nullptr && peers->is_array() && !peers->as_array().empty(), "at least one peer");
  const json::Value& first = peers->as_array().front();
  const std::string* peer_address = first.get_string("address");
  fuzz::check(peer_address != nullptr && *peer_address == server->address, "address is the first peer's");
  const json::Value* peer_port = first.get("port");
  fuzz::check(peer_port != nullptr && peer_port->kind() == json::Kind::Unsigned &&
                  peer_port->as_unsigned() == server->port && server->port != 0,
              "port is the first peer's");
  if (const json::Value* mtu = raw.get("mtu")) {
    fuzz::check(mtu->kind() == json::Kind::Unsigned && mtu->as_unsigned() >= 576 && mtu->as_unsigned() <= 9000,
                "mtu within 576..9000");
  }
  const std::string* kept = raw.get_string("_awg_quick_config");
  if (server->protocol == "amneziawg") {
    fuzz::check(kept != nullptr && *kept == text, "AmneziaWG keeps the text unchanged");
  } else {
    fuzz::check(raw.get("_awg_quick_config") == nullptr, "WireGuard drops the text");
  }
  fuzz::check_fingerprint(*server);
  fuzz::check(servers::server_fingerprint(*server) == servers::server_fingerprint(*server), "fingerprint is stable");
  fuzz::check_compact_round_trip({*server});
  return 0;
}
