#include "desktop/coreconfig/loopback_socks_auth.h"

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
  constexpr std::size_t half = kLoopbackSocksAuthBytes / 2;
  auto hex = [](std::span<const std::uint8_t> bytes) {
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  return {hex(random.first(half)), hex(random.subspan(half))};
}

Status check_loopback_socks_auth(const LoopbackSocksAuth& auth) {
  if (!is_usable_secret(auth.username) || !is_usable_secret(auth.password)) {
    return fail(std::string(msg::kLoopbackSocksAuthInvalid));
  }
  return ok();
}

}  // namespace tovra::coreconfig
