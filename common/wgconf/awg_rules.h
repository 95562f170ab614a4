#pragma once
// What the AmneziaWG engine (amneziawg-go, the release the helper is built
// for) can bear of a text's obfuscation parameters, judged before the
// engine sees them. The engine takes any value its number parser reads and
// then allocates, indexes and slices with it: a junk size range read
// backwards wraps round to gigabytes, more packets than its send batch
// holds panics, a packet template of a negative size panics. So every rule
// here is one the engine would otherwise break on, or refuse at install
// with a reason only root's log shows. The sources of each rule are named
// beside it in awg_rules.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wgconf/tunnel_config.h"

namespace tovra::wgconf {

// The interface's MTU where the text gives none (the helper sets it).
inline constexpr std::uint16_t kDefaultTunnelMtu = 1420;

// The bytes one I packet template (I1..I5) sends: the sum of its tags'
// sizes. Error: why the engine's grammar refuses it (or this reader does,
// for text the engine would silently drop). Each tag's size is bounded by
// 65535 here; the MTU bound comes with the whole interface.
Result<std::uint64_t> awg_packet_size(std::string_view chain);

// One parameter the engine cannot bear together with the others and the
// MTU: its short name ("Jmax") and why.
struct AwgRefusal {
  std::string name;
  std::string reason;
};

// The first refusal of the interface's parameters (each already read in its
// own form) as a whole, or nothing. `mtu` is the interface's.
std::optional<AwgRefusal> awg_engine_refusal(std::span<const AwgParameter> awg, std::uint16_t mtu);

}  // namespace tovra::wgconf
