#pragma once
// One outbound of an Xray configuration in sing-box form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tovra::servers {

struct XrayOutboundServer {
  std::string address;
  std::uint16_t port = 0;
  std::string name;
  json::Object raw;  // the sing-box outbound with "_xray_outbound_index"
};

// `protocol` is the outbound's protocol word, lower-cased ("vless", "vmess",
// "trojan" or "shadowsocks"); `index` counts the servers the document gave
// before this one. Nothing when the outbound names no usable server.
std::optional<XrayOutboundServer> outbound_to_server(const json::Value& outbound, std::string_view protocol,
                                                     std::uint64_t index);

}  // namespace tovra::servers
