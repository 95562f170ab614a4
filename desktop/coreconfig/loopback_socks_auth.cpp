#include "desktop/coreconfig/loopback_socks_auth.h"

#include <algorithm>
#include <string_view>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"

namespace tovra::coreconfig {
namespace {

constexpr std::size_t kSocksFieldLimit = 255;  // one length byte in RFC 1929

bool is_usable_secret(std::string_view text) {
  if (text.empty() || text.size() > kSocksFieldLimit) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

LoopbackSocksAuth loopback_socks_auth_from_bytes(std::span<const std::uint8_t, kLoopbackSocksAuthBytes> random) {
  constexpr std::size_t part = kLoopbackSocksAuthBytes / 3;
  auto hex = [](std::span<const std::uint8_t> bytes) {
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  std::uint8_t id[part];
  std::copy_n(random.subspan(2 * part).begin(), part, id);
  return {hex(random.first(part)), hex(random.subspan(part, part)), text::format_uuid_v4(id)};
}

Status check_loopback_socks_auth(const LoopbackSocksAuth& auth) {
  if (!is_usable_secret(auth.username) || !is_usable_secret(auth.password)) {
    return fail(std::string(msg::kLoopbackSocksAuthInvalid));
  }
  return ok();
}

Status check_loopback_vless_id(const LoopbackSocksAuth& auth) {
  if (!text::has_uuid_shape(auth.vless_id)) return fail(std::string(msg::kLoopbackVlessIdInvalid));
  return ok();
}

}  // namespace tovra::coreconfig
