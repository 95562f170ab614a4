#pragma once
// Decoding helpers every server importer shares: percent and lenient base64
// decoding, the country guess, and the common members of a server made from
// one share link.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// %XX decoding; "+" stays. Nothing when an escape cuts a UTF-8 character or
// the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// Blanks, CR and LF removed, "=" padded; standard, URL-safe, then URL-safe
// unpadded alphabets, each strict. Nothing when all three fail.
std::optional<std::string> decode_base64_lenient(std::string_view text);

struct CountryGuess {
  std::string country_code;
  std::string flag;
};
// A regional-indicator pair in the name, else the first keyword row found in
// the lower-cased "name host", else "VPN" and the globe.
CountryGuess guess_country(std::string_view name, std::string_view host);

// Why a share link gave no server. `reason` is set when the link was
// refused for a cause the user can act on (a host no resolver finds, a
// transport no core carries); without one the link is of no supported kind,
// or malformed, and is passed over without a word.
struct LinkRefusal {
  std::optional<std::string> reason;
};
using LinkResult = std::expected<TovraServer, LinkRefusal>;

inline std::unexpected<LinkRefusal> no_server() { return std::unexpected(LinkRefusal{}); }
inline std::unexpected<LinkRefusal> link_refused(std::string reason) {
  return std::unexpected(LinkRefusal{std::move(reason)});
}

// The name-value pairs of a link's query, its "&amp;" separators (see
// unescape_html_separators) read as "&".
std::vector<std::pair<std::string, std::string>> link_query_pairs(std::string_view query);

// Whether a share link's reader also runs the import's check
// (import_refusal) on the outbound it builds, while it holds the tree, and
// carries the answer in the server's link_parse. Only an import asks: other
// readers of a stored link need no refusal.
enum class ImportCheck : bool { skip, run };

// The server of one share link at `position`: id "srv-{position+1}", order,
// name and tag, country, available; `raw` gets "tag" = name. The caller has
// already put "type", "_raw_link" and the protocol's keys into `raw`.
TovraServer make_link_server(std::uint64_t position, ImportCheck check, std::string protocol, std::string name,
                             std::string address, std::uint16_t port, json::Object raw);

}  // namespace tovra::servers
