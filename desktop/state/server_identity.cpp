#include "desktop/state/server_identity.h"

#include <string_view>

#include "common/json/value.h"
#include "common/text/text.h"
#include "desktop/state/canonical_json.h"

namespace tovra::state {
namespace {

// The host as the fingerprint compares it: trimmed, without the brackets of
// an IPv6 literal or the dots of a fully qualified name at the end, lower case.
// Only ASCII letters are lowered: hosts in server records are ASCII in
// practice, and the tree has no Unicode case mapping outside the platform's
// IDNA conversion yet.
std::string fingerprint_host(std::string_view address) {
  std::string_view host = text::trim(address);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

json::Value optional_value(const std::optional<json::Value>& v) { return v ? *v : json::Value(nullptr); }

}  // namespace

std::string server_fingerprint(const TovraServer& server) {
  // The stored outbound; the share link itself and the display tag do not
  // change what the server connects to.
  json::Value raw = server.raw;
  if (raw.is_object()) {
    raw.as_object().erase("tag");
    raw.as_object().erase("_raw_link");
  }
  json::Object identity;
  identity.set("address", fingerprint_host(server.address));
  identity.set("port", json::Value(static_cast<std::uint64_t>(server.port)));
  identity.set("protocol", text::ascii_lower(text::trim(server.protocol)));
  identity.set("provider_route", optional_value(server.provider_route));
  identity.set("provider_rule_set", optional_value(server.provider_rule_set));
  identity.set("raw", std::move(raw));
  return digest_text(json::Value(std::move(identity)));
}

bool is_positional_server_id(std::string_view id) {
  constexpr std::string_view kPrefix = "srv-";
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> find_replacement_server_id(const TovraServer* previous,
                                                      const std::optional<std::string>& previous_id,
                                                      const std::vector<TovraServer>& candidates) {
  if (previous != nullptr) {
    const std::string fingerprint = server_fingerprint(*previous);
    for (const TovraServer& c : candidates) {
      if (server_fingerprint(c) == fingerprint) return c.id;
    }
    const std::string_view name = text::trim(previous->name);
    for (const TovraServer& c : candidates) {
      if (text::iequals_ascii(c.protocol, previous->protocol) && text::iequals_ascii(c.address, previous->address) &&
          c.port == previous->port && text::iequals_ascii(text::trim(c.name), name)) {
        return c.id;
      }
    }
  }
  if (previous_id && !is_positional_server_id(*previous_id)) {
    for (const TovraServer& c : candidates) {
      if (c.id == *previous_id) return c.id;
    }
  }
  return std::nullopt;
}

}  // namespace tovra::state
