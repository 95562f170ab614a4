#pragma once
// TovraServer: one entry of the server list, and servers.json.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/compact_value.h"
#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/protected_value.h"
#include "desktop/state/records/provider_document.h"

namespace tovra::state {

struct TovraServer {
  std::string id;
  std::uint64_t order = 0;
  std::string name;
  std::string protocol;
  std::string address;
  std::uint16_t port = 0;
  std::string tag;
  std::string country_code;
  std::string flag;
  std::optional<std::uint64_t> ping;
  bool available = true;
  // The core outbound plus marker keys, as its compact text; null when
  // missing. Parsed where it is read: a long list keeps only the texts.
  json::CompactValue raw;
  // The provider's route and rule sets, kept the same way; null for none.
  // A server of a provider document carries its document's.
  json::CompactValue provider_route;
  json::CompactValue provider_rule_set;
  // Not a key: the provider document `raw` names under its document key,
  // shared with the other servers made from it; empty for none (or for a
  // reference the file did not resolve).
  ProviderDocumentRef document;

  // Not a key: the outbound this run last parsed the record's "_raw_link"
  // to, at list position `position`, while `raw` still shares its text (a
  // `raw` set since shares nothing with it). The fingerprint and the load
  // take that parse rather than parsing the link again; `any_position` says
  // the position took no part in it (the link names itself), so the parse
  // holds wherever the record moves. An import's read also ran the import's
  // check on the outbound it built (`checked`), and `refusal` is what that
  // check refused of it (null for nothing: a kept record has none, so it
  // costs a pointer); both hold only while `raw` does. Not part of what a
  // record is: records equal but for it are equal.
  struct LinkParse {
    json::CompactValue raw;
    std::uint64_t position = 0;
    bool any_position = false;
    bool checked = false;
    std::shared_ptr<const std::string> refusal = nullptr;
    bool operator==(const LinkParse&) const { return true; }
  };
  LinkParse link_parse;
  // Not a key: the fingerprint of a server that carries provider routing,
  // which hashing that routing makes costly, as the load computed it, with
  // what it was computed from (sharing the texts). Taken only while those
  // are still the record's.
  struct Identity {
    std::string fingerprint;
    json::CompactValue raw;
    json::CompactValue provider_route;
    json::CompactValue provider_rule_set;
    std::string protocol;
    std::string address;
    std::uint16_t port = 0;
  };
  struct KnownIdentity {
    std::shared_ptr<const Identity> identity;
    bool operator==(const KnownIdentity&) const { return true; }
  };
  KnownIdentity known_identity;

  // Not a key: a protected `raw` of servers.json that could not be
  // unprotected; `raw` is then null and this is written back unchanged.
  std::optional<KeptProtectedValue> kept_raw;

  bool operator==(const TovraServer&) const = default;
};

inline constexpr std::size_t kServerKeyCount = 14;

enum class ServerField {
  Id, Order, Name, Protocol, Address, Port, Tag, CountryCode, Flag, Ping, Available, Raw,
  ProviderRoute, ProviderRuleSet, Ignore
};

// servers.json content -> list; protected `raw` values are unprotected.
// Both forms are read: the list alone, each provider server holding a copy
// of its document (earlier versions), and the object of the list and the
// documents it refers to (written whenever a server refers to one).
Result<std::vector<TovraServer>> parse_servers_json(std::string_view text);
// An already parsed array (a backup's "servers" member); `raw` plain.
// Documents held inline are taken out and shared.
Result<std::vector<TovraServer>> read_server_value(const json::Value& value);
// The same for a backup's list, where a server whose details could not be
// unprotected carries its stored protected text under "raw": that text is
// unprotected when it can be, else kept as stored, as servers.json does.
// `documents` is the backup's table of provider documents, null for a
// backup of the earlier form.
Result<std::vector<TovraServer>> read_backup_server_value(const json::Value& value,
                                                          const json::Value* documents = nullptr);
// The documents `servers` refer to, each once, as a backup keeps them:
// digest -> plain document (a kept one as its stored text).
json::Value provider_documents_value(const std::vector<TovraServer>& servers);

// Which document the server's raw refers to, if any.
std::optional<ProviderDocumentKind> provider_document_kind(const TovraServer& server);
// The server's raw as a tree, with its provider document under the root
// key the builders read (null when the document is missing or unreadable,
// which they refuse).
json::Value server_raw_tree(const TovraServer& server);
// The text of servers.json with every `raw` protected. Fails when protection
// fails: credentials are never written plain.
Result<std::string> serialize_servers(const std::vector<TovraServer>& servers);

// Where one record's protected `raw` text lies in a servers.json text this
// program wrote ([begin, end), without the quotes), and a hash of those
// bytes; all zero for a record written without a fresh protected text (a
// value kept as stored).
struct SealedRawSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t check = 0;
  bool operator==(const SealedRawSpan&) const = default;
};
using SealedRawLayout = std::vector<SealedRawSpan>;

// A servers.json text as it is on disk, the list it was last written from
// and that write's layout. Sealing a value is most of the cost of a write;
// a value already sealed in that file is taken over from it as it stands,
// which unprotects to the same text. Bytes that no longer hash to what was
// written are never taken over.
struct SealedRawSource {
  std::string_view text;
  const std::vector<TovraServer>& servers;
  const SealedRawLayout& layout;
};

// serialize_servers that takes protected texts over from `reuse` where the
// plain value is the same, and records the new text's layout in `layout`.
Result<std::string> serialize_servers(const std::vector<TovraServer>& servers, const SealedRawSource* reuse,
                                      SealedRawLayout* layout);
// When `text` (servers.json as read) holds what a write of `servers` (the
// list read from it) would give, but for the protected values sealed anew:
// the layout of its protected `raw` values, so that a later write takes
// them over as if this program had just written it. Nothing for a file in
// another form (an earlier version's, values stored plain), which a write
// brings up to date.
std::optional<SealedRawLayout> layout_of_current_servers_file(std::string_view text,
                                                              const std::vector<TovraServer>& servers);
// The compact list with plain `raw` values (replies and events).
void write_servers_compact(std::string& out, const std::vector<TovraServer>& servers);
// About the length of one record of that list (its texts are written
// unescaped, so it is seldom short).
std::size_t compact_record_size_guess(const TovraServer& server);
// One record of that list, with `ping` and `available` in place of its own
// (a ping shown for it).
void write_server_compact(std::string& out, const TovraServer& server, std::optional<std::uint64_t> ping,
                          bool available);
// Puts `raw` under "raw" into a generic object being built; a server whose
// details were kept as stored puts that stored text there instead.
void write_raw_field(json::Object& target, const TovraServer& server);
// The server of `servers` with id `id`; null when absent or `id` is.
const TovraServer* find_server(const std::vector<TovraServer>& servers, std::optional<std::string_view> id);

}  // namespace tovra::state
