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
#include "desktop/state/server.h"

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

// Every server of a provider document keeps its own copy of the document
// (and of its routing), so a document of n servers costs n copies. Beyond
// this much copied text the document is refused rather than let an import
// grow without bound (5,000 outbounds would need gigabytes). The budget
// follows the largest text an import reads, so a document a provider
// commonly sends (700 outbounds in 140 KB need about 100 MB) is taken.
inline constexpr std::size_t kProviderCopyBudget = 16 * kMaxImportTextBytes;
static_assert(kProviderCopyBudget == std::size_t{128} << 20, "the refusal text names the budget");
inline constexpr std::string_view kProviderDocumentTooLarge =
    "the configuration is too large to import: each of its servers keeps its own copy of the document, and "
    "together they would pass 128 MiB";

// The compact text size of one server's copies: the document and its routing.
std::size_t provider_copy_size(const json::Value& root, const std::optional<json::Value>& route,
                               const std::optional<json::Value>& rule_set);

}  // namespace tovra::servers
