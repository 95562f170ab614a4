// Servers of a sing-box configuration: its outbounds and endpoints, sharing
// the whole document so that the provider's own graph can be used.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/config_server.h"

namespace tovra::servers {

using json::Object;
using json::Value;

namespace {

constexpr std::string_view kLists[] = {"outbounds", "endpoints"};
constexpr std::string_view kTypes[] = {"http",   "tuic",   "vless",    "vmess",     "socks",      "trojan",
                                       "anytls", "hysteria", "wireguard", "hysteria2", "shadowsocks"};

struct Candidate {
  std::size_t list = 0;   // index into kLists
  std::size_t index = 0;  // position in that list
  std::string protocol;
  std::string address;
  std::uint16_t port = 0;
  std::string tag;
  bool tag_is_address = false;
};

const Value* first_peer(const Value& outbound) {
  const Value* peers = outbound.get("peers");
  if (peers == nullptr || !peers->is_array() || peers->as_array().empty()) return nullptr;
  const Value& first = peers->as_array().front();
  return first.is_object() ? &first : nullptr;
}

std::optional<std::uint64_t> unsigned_of(const Value* v) {
  if (v != nullptr && v->kind() == json::Kind::Unsigned) return v->as_unsigned();
  return std::nullopt;
}

std::optional<Candidate> read_candidate(const Value& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const std::string* type = outbound.get_string("type");
  if (type == nullptr) return std::nullopt;
  Candidate c;
  c.protocol = text::ascii_lower(*type);
  if (std::find(std::begin(kTypes), std::end(kTypes), c.protocol) == std::end(kTypes)) return std::nullopt;

  const Value* peer = first_peer(outbound);
  if (const std::string* server = outbound.get_string("server")) {
    if (server->empty()) return std::nullopt;
    c.address = *server;
  } else if (const std::string* address = peer ? peer->get_string("address") : nullptr) {
    c.address = *address;
  } else {
    return std::nullopt;
  }

  auto port = unsigned_of(outbound.get("server_port"));
  if (!port && peer != nullptr) port = unsigned_of(peer->get("port"));
  // A port beyond 16 bits is refused rather than cut down to another port.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  c.port = static_cast<std::uint16_t>(*port);

  if (const std::string* tag = outbound.get_string("tag")) {
    c.tag = *tag;
  } else {
    c.tag = c.address;
    c.tag_is_address = true;
  }
  return c;
}

}  // namespace

std::vector<TovraServer> import_sing_box_config(const Value& doc) {
  std::vector<TovraServer> servers;
  if (!doc.is_object()) return servers;
  std::vector<Candidate> found;
  for (std::size_t l = 0; l < std::size(kLists); ++l) {
    const Value* list = doc.get(kLists[l]);
    if (list == nullptr || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      if (auto c = read_candidate(list->as_array()[i])) {
        c->list = l;
        c->index = i;
        found.push_back(std::move(*c));
      }
    }
  }
  if (found.empty()) return servers;

  // sing-box knows its types in lower case only ("VMess" is refused), while
  // the import reads them in any case: the stored document spells them as
  // the core does, so what imports also builds.
  Value root = doc;
  for (std::string_view list_key : kLists) {
    Value* list = root.as_object().find(list_key);
    if (list == nullptr || !list->is_array()) continue;
    for (Value& entry : list->as_array()) {
      const std::string* type = entry.get_string("type");
      if (type != nullptr && text::ascii_lower(*type) != *type) entry.as_object().set("type", Value(text::ascii_lower(*type)));
    }
  }
  // The selected tag must name this outbound of the stored document, so an
  // outbound without a tag gets one no other entry carries (two untagged
  // outbounds at one address would otherwise share it).
  std::set<std::string> taken = document_tags({doc.get(kLists[0]), doc.get(kLists[1])});
  for (Candidate& c : found) {
    if (!c.tag_is_address) continue;
    c.tag = unique_tag(c.address, taken);
    Value& outbound = root.as_object().find(kLists[c.list])->as_array()[c.index];
    outbound.as_object().set("tag", Value(c.tag));
  }

  const state::ProviderDocumentRef document =
      state::make_provider_document(state::ProviderDocumentKind::SingBox, std::move(root));
  servers.reserve(found.size());
  for (Candidate& c : found) {
    Value raw = document->root.get(kLists[c.list])->as_array()[c.index];
    raw.as_object().set("_sing_box_selected_tag", Value(c.tag));
    name_provider_document(raw, document);
    TovraServer s = make_config_server(servers.size(), std::move(c.protocol), std::move(c.tag),
                                       std::move(c.address), c.port, std::move(raw));
    attach_provider_document(s, document);
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace tovra::servers
