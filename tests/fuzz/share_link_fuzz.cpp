// The share-link dispatcher never crashes. A link it accepts gives a server
// whose outbound names its type and tag (and, but for WireGuard links, keeps
// the link itself), which parses again to the same outbound, has a
// fingerprint and survives the compact list form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/text.h"
#include "desktop/servers/server_identity.h"
#include "desktop/servers/share_link.h"
#include "tests/fuzz/server_checks.h"

namespace {

// Not 0, so a server that ignored its position would show.
constexpr std::uint64_t kPosition = 6;

bool is_wireguard_scheme(std::string_view link) {
  for (std::string_view scheme : {"wireguard://", "wg://", "amneziawg://", "awg://", "amnezia-wg://"}) {
    if (tovra::text::starts_with_ascii_ci(link, scheme)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string link = fuzz::utf8_text(data, size);
  auto server = servers::parse_share_link(link, kPosition);
  if (!server) return 0;
  const json::Value raw = server->raw.parse();
  fuzz::check(raw.is_object(), "raw is an object");
  const std::string* type = raw.get_string("type");
  fuzz::check(type != nullptr && *type == server->protocol, "raw type is the protocol");
  const std::string* tag = raw.get_string("tag");
  fuzz::check(tag != nullptr && *tag == server->name && server->tag == server->name, "raw tag is the name");
  if (is_wireguard_scheme(link)) {
    fuzz::check(server->protocol == "wireguard" || server->protocol == "amneziawg", "WireGuard protocol");
    fuzz::check(server->id == "srv-1" && server->order == 0, "WireGuard links ignore the position");
  } else {
    const std::string* kept = raw.get_string("_raw_link");
    fuzz::check(kept != nullptr && *kept == link, "raw keeps the link as given");
    fuzz::check(server->id == "srv-" + std::to_string(kPosition + 1) && server->order == kPosition,
                "id and order follow the position");
  }
  fuzz::check(servers::resolve_fingerprint_raw(*server) == raw, "the stored link parses to the same outbound");
  fuzz::check_fingerprint(*server);
  fuzz::check(servers::server_fingerprint(*server) == servers::server_fingerprint(*server), "fingerprint is stable");
  fuzz::check_compact_round_trip({*server});
  return 0;
}
