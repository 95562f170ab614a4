#pragma once
// The server record of one outbound taken from a provider's sing-box or Xray
// configuration.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// Provisional id "srv-{position+1}" and order; the display name from the tag
// and the country guess from that name and the address. Provider routing is
// the caller's.
TovraServer make_config_server(std::uint64_t position, std::string protocol, std::string tag, std::string address,
                               std::uint16_t port, json::Value raw);

// The text tags of every object of `lists` (a document's outbound lists).
std::set<std::string> document_tags(std::initializer_list<const json::Value*> lists);
// A tag for an untagged outbound that no other outbound of its document
// carries: `wanted` when free, else "wanted-2", "wanted-3"... The tag is added
// to `taken`.
std::string unique_tag(std::string_view wanted, std::set<std::string>& taken);

// Names the shared provider document in `raw` (the outbound tree a server
// is made of), before the server is.
void name_provider_document(json::Value& raw, const state::ProviderDocumentRef& document);
// Gives a server made of such a raw its document and the document's routing.
void attach_provider_document(TovraServer& server, const state::ProviderDocumentRef& document);

}  // namespace tovra::servers
