#include "desktop/servers/config_import.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/servers/clash_proxy.h"
#include "desktop/servers/config_server.h"
#include "desktop/servers/hysteria2_core_link.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/placeholder_address.h"
#include "desktop/servers/runnable_check.h"
#include "desktop/servers/share_link.h"
#include "desktop/servers/undecodable_entries.h"
#include "desktop/servers/wireguard_conf.h"
#include "desktop/servers/yaml_value.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::servers {

using json::Object;
using json::Value;

namespace {

constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

// Codes that a provider puts before a server's city ("DE | Berlin").
constexpr std::string_view kNameCodes[] = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AR", "AT", "AU", "AZ", "BA", "BB", "BD", "BE",
    "BG", "BH", "BR", "BY", "CA", "CH", "CL", "CN", "CO", "CR", "CY", "CZ", "DE", "DK", "EE", "EG",
    "ES", "FI", "FR", "GB", "GE", "GR", "HK", "HR", "HU", "ID", "IE", "IL", "IN", "IR", "IS", "IT",
    "JP", "KG", "KR", "KZ", "LT", "LU", "LV", "MD", "ME", "MK", "MX", "MY", "NL", "NO", "NZ", "PL",
    "PT", "RO", "RS", "RU", "SE", "SG", "SI", "SK", "TH", "TR", "TW", "UA", "UK", "US", "UZ", "VN"};
static_assert(std::size(kNameCodes) == 80);

bool is_name_separator(char32_t cp) {
  return cp == U' ' || cp == U'-' || cp == U'/' || cp == U':' || cp == U'_' || cp == U'|' || cp == U'\u00B7';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lines of a text, each with its line break: a line feed, a carriage
// return, or the two together.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // memchr for each break: find_first_of asks memchr of its set for every
    // byte.
    const auto* lf = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
    const std::size_t line = lf == nullptr ? text.size() : static_cast<std::size_t>(lf - text.data());
    const auto* cr = static_cast<const char*>(std::memchr(text.data(), '\r', line));
    std::size_t end = cr != nullptr ? static_cast<std::size_t>(cr - text.data()) : line;
    if (end == text.size()) end = std::string_view::npos;
    std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && len < text.size() && text[len] == '\n') ++len;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::string_view without_break(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool has_trimmed_line(const std::vector<std::string_view>& lines, std::string_view word) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](std::string_view l) { return text::iequals_ascii(text::trim(l), word); });
}

// "proxies:", also with a YAML comment after it ("proxies: # 12 nodes").
bool is_proxies_line(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() > 8 && text::starts_with_ascii_ci(t, "proxies:")) {
    const std::string_view rest = t.substr(8);
    const std::string_view after = text::trim(rest);
    if (!after.empty() && after.front() == '#' && after.data() != rest.data()) t = t.substr(0, 8);
  }
  return text::iequals_ascii(t, "proxies:");
}

bool has_proxies_line(const std::vector<std::string_view>& lines) {
  return std::any_of(lines.begin(), lines.end(), is_proxies_line);
}

std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (text::iequals_ascii(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

struct ProxiesSection {
  std::string text;
  std::size_t lines = 0;
};

// "proxies:" and the lines after it up to the next top-level key.
ProxiesSection proxies_section(const std::vector<std::string_view>& lines) {
  ProxiesSection section{"proxies:\n", 1};
  auto it = std::find_if(lines.begin(), lines.end(), is_proxies_line);
  if (it == lines.end()) return section;
  for (++it; it != lines.end(); ++it) {
    const std::string_view content = without_break(*it);
    const std::string_view trimmed = text::trim(content);
    const bool first_column = !content.empty() && !trimmed.empty() && trimmed.data() == content.data();
    if (first_column && trimmed.front() != '#' && trimmed.back() == ':') break;
    section.text += *it;
    ++section.lines;
  }
  return section;
}

// Flow entries whose unquoted names hold YAML's special characters: each
// name between "{name:" and ", type:" is rewritten as a quoted string.
std::optional<std::string> quote_flow_names(std::string_view section) {
  std::string out;
  bool rewritten = false;
  for (std::string_view line : lines_of(section)) {
    const std::size_t name_at = find_ascii_ci(line, "{name:", 0);
    const std::size_t type_at =
        name_at == std::string_view::npos ? name_at : find_ascii_ci(line, ", type:", name_at + 6);
    if (type_at != std::string_view::npos) {
      const std::string_view name = text::trim(line.substr(name_at + 6, type_at - name_at - 6));
      if (name.empty() || (name.front() != '"' && name.front() != '\'')) {
        out.append(line.substr(0, name_at + 6));
        out += ' ';
        json::write_string(out, name);
        out.append(line.substr(type_at));
        rewritten = true;
        continue;
      }
    }
    out.append(line);
  }
  if (!rewritten) return std::nullopt;
  return out;
}

// The entries a marked text left out (see drop_undecodable_entries), told
// as a share-link line that is no text is.
void add_undecodable(SkippedEntries& skipped, std::vector<std::string> dropped) {
  for (std::string& entry : dropped) skipped.add(std::move(entry), std::string(msg::kEntryNotUtf8), true);
}

// The YAML steps: the whole text, then the proxies section alone, then that
// section with quoted names. Empty when no candidate gives a usable server.
// With `marker` (the text is a marked one) the entries holding it are left
// out and added to `skipped`.
std::vector<TovraServer> import_clash_yaml(std::string_view body, const std::vector<std::string_view>& lines,
                                           std::string_view marker = {}, SkippedEntries* skipped = nullptr) {
  std::vector<std::string> candidates;
  candidates.emplace_back(body);
  const ProxiesSection section = proxies_section(lines);
  if (section.lines > 1) {
    if (section.text != body) candidates.push_back(section.text);
    if (auto quoted = quote_flow_names(section.text)) candidates.push_back(std::move(*quoted));
  }
  for (const std::string& candidate : candidates) {
    auto value = parse_yaml(candidate);
    if (!value) continue;
    std::optional<std::vector<std::string>> dropped;
    if (skipped != nullptr) {
      dropped = drop_undecodable_entries(*value, marker);
      if (!dropped) continue;
    }
    std::vector<TovraServer> servers = import_clash_proxies(*value);
    if (servers.empty()) continue;
    if (dropped) add_undecodable(*skipped, std::move(*dropped));
    // Only placeholders: the text is no Clash list worth another reading.
    return drop_placeholder_servers(std::move(servers));
  }
  return {};
}

Result<std::vector<TovraServer>> import_json_document(const Value& doc) {
  if (auto s = drop_placeholder_servers(import_sing_box_config(doc)); !s.empty()) return s;
  if (auto s = drop_placeholder_servers(import_xray_config(doc)); !s.empty()) return s;
  if (auto s = drop_placeholder_servers(import_clash_proxies(doc)); !s.empty()) return s;
  return import_envelope_lists(doc, 0);
}

Result<std::vector<TovraServer>> import_share_links(const std::vector<std::string_view>& lines,
                                                   SkippedEntries& skipped) {
  std::vector<TovraServer> servers;
  // At most one server a line: the list is never moved as it grows.
  servers.reserve(std::min(lines.size(), kMaxImportServers + 1));
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view link = text::trim(lines[i]);
    if (link.empty() || link.front() == '#') continue;
    // Named only for a line that is skipped.
    const auto entry = [i] { return msg::line_entry(i + 1); };
    // Bytes that are no text would reach the stored link and make servers.json
    // unreadable at the next start.
    if (!text::is_valid_utf8(link)) {
      skipped.add(entry(), std::string(msg::kLineNotUtf8), true);
    } else if (LinkResult s = read_share_link(link, number, ImportCheck::run)) {
      // Told, not dropped without a word: the user pasted it to connect.
      if (is_placeholder_address(s->address)) {
        skipped.add(entry(), std::string(msg::kPlaceholderAddress), true);
        ++number;
        continue;
      }
      servers.push_back(std::move(*s));
      if (servers.size() > kMaxImportServers) return fail(std::string(kImportTooManyServers));
    } else if (s.error().reason) {
      skipped.add(entry(), std::move(*s.error().reason), true);
    } else {
      skipped.add(entry(), std::string(msg::kLinkNotImported));
    }
    ++number;
  }
  return drop_placeholder_servers(std::move(servers));
}

// One WireGuard configuration, `sent` as it came: the server keeps that
// text, and one whose endpoint is a placeholder says so rather than import
// nothing without a word.
Result<std::vector<TovraServer>> import_wireguard_text(std::string_view sent) {
  if (!text::is_valid_utf8(sent)) return fail(std::string(msg::kConfigNotUtf8));
  TOVRA_ASSIGN(TovraServer server, parse_wireguard_conf(sent));
  const std::string address = server.address;
  std::vector<TovraServer> kept = drop_placeholder_servers({std::move(server)});
  if (kept.empty()) return fail(msg::endpoint_placeholder(address));
  return kept;
}

// The body without a leading UTF-8 byte-order mark, which editors and some
// servers put before the text.
std::string_view without_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace

std::string normalize_import_body(std::string_view text) {
  const std::string_view t = text::trim(without_bom(text));
  const auto looks_like_content = [](std::string_view s) {
    const std::string_view lead = text::trim(s);
    return s.find("://") != std::string_view::npos || (!lead.empty() && (lead.front() == '{' || lead.front() == '['));
  };
  if (looks_like_content(t)) return std::string(t);
  auto decoded = decode_base64_lenient(t);
  if (!decoded || !text::is_valid_utf8(*decoded) || !looks_like_content(*decoded)) return std::string(t);
  return std::move(*decoded);
}

namespace {

Result<std::vector<TovraServer>> import_servers(std::string_view text, SkippedEntries& skipped) {
  const std::string normalized = normalize_import_body(text);
  const std::string_view body = text::trim(normalized);
  if (body.empty()) return std::vector<TovraServer>{};

  // A complete JSON document decides the form; its branch is never left.
  if (auto doc = json::parse(body)) return import_json_document(*doc);
  // Bytes that are no text in one entry cost that entry, not the list.
  const std::optional<MarkedText> marked = mark_undecodable_bytes(body);
  if (marked) {
    if (auto doc = json::parse(marked->text)) {
      if (auto dropped = drop_undecodable_entries(*doc, marked->marker)) {
        add_undecodable(skipped, std::move(*dropped));
        return import_json_document(*doc);
      }
    }
  }

  const std::vector<std::string_view> lines = lines_of(body);
  if (has_proxies_line(lines)) {
    if (auto servers = import_clash_yaml(body, lines); !servers.empty()) return servers;
    if (marked) {
      if (auto servers = import_clash_yaml(marked->text, lines_of(marked->text), marked->marker, &skipped);
          !servers.empty()) {
        return servers;
      }
    }
  }
  if (has_trimmed_line(lines, "[interface]")) {
    // The text as sent: only a base64 wrapping is undone.
    const std::string_view sent = without_bom(text);
    return import_wireguard_text(text::trim(sent) == body ? sent : std::string_view(normalized));
  }
  return import_share_links(lines, skipped);
}

}  // namespace

bool is_size_refusal(std::string_view message) {
  return message == kImportTextTooLarge || message == kImportTooManyServers;
}

void SkippedEntries::add(std::string entry, std::string reason, bool refused) {
  ++count;
  if (refused) {
    ++refused_count;
    if (first_refused.size() < kExamples) first_refused.push_back({entry, reason, true});
  }
  if (first.size() < kExamples) first.push_back({std::move(entry), std::move(reason), refused});
}

Result<ImportReport> import_config_report(std::string_view text) {
  if (text.size() > kMaxImportTextBytes) return fail(std::string(kImportTextTooLarge));
  ImportReport report;
  TOVRA_ASSIGN(std::vector<TovraServer> servers, import_servers(text, report.skipped));
  // A list the backup of it could not restore is no list to keep.
  if (servers.size() > kMaxImportServers) return fail(std::string(kImportTooManyServers));
  // What no core can run is refused here, with the reason, rather than by
  // the core at connect.
  std::erase_if(servers, [&](const TovraServer& s) {
    std::optional<std::string> reason = server_import_refusal(s);
    if (reason) report.skipped.add(s.name, std::move(*reason), true);
    return reason.has_value();
  });
  // Every branch of import_servers kept only importable servers already;
  // what is left is numbered again after the refusals.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].order = i;
    servers[i].id = "srv-" + std::to_string(i + 1);
  }
  report.servers = std::move(servers);
  return report;
}

Result<std::vector<TovraServer>> import_config_text(std::string_view text) {
  TOVRA_ASSIGN(ImportReport report, import_config_report(text));
  return std::move(report.servers);
}

std::optional<std::string> refusal_notice(const SkippedEntries& skipped) {
  if (skipped.refused_count == 0) return std::nullopt;
  std::string named;
  for (const SkippedEntry& e : skipped.first_refused) {
    if (!named.empty()) named += "; ";
    named += e.entry + ": " + e.reason;
  }
  if (skipped.refused_count > skipped.first_refused.size()) named += "; ...";
  return msg::entries_refused(std::to_string(skipped.refused_count), named);
}

std::vector<TovraServer> import_clash_proxies(const Value& doc) {
  std::vector<TovraServer> servers;
  const Value* proxies = find_first_key(doc, {"proxies"});
  if (proxies == nullptr || !proxies->is_array()) return servers;
  std::uint64_t counter = 0;
  for (const Value& entry : proxies->as_array()) {
    if (auto s = convert_clash_proxy_entry(entry, counter)) servers.push_back(std::move(*s));
  }
  return servers;
}

std::vector<TovraServer> import_proxy_list(const json::Array& list) {
  std::vector<TovraServer> servers;
  for (const Value& entry : list) {
    const Value doc(Object{{"outbounds", Value(json::Array{entry})}});
    std::vector<TovraServer> found = import_sing_box_config(doc);
    if (found.empty()) found = import_xray_config(doc);
    if (found.empty()) found = import_clash_proxies(Value(Object{{"proxies", Value(json::Array{entry})}}));
    for (TovraServer& s : found) servers.push_back(std::move(s));
  }
  return drop_placeholder_servers(std::move(servers));
}

std::vector<TovraServer> import_envelope_lists(const Value& doc, int depth) {
  if (depth >= 4) return {};
  if (doc.is_array()) return import_proxy_list(doc.as_array());
  if (!doc.is_object()) return {};
  if (doc.get("type") != nullptr || doc.get("protocol") != nullptr) {
    if (auto s = import_proxy_list(json::Array{doc}); !s.empty()) return s;
  }
  for (std::string_view key : {"servers", "nodes", "proxies", "profiles"}) {
    const Value* list = doc.get(key);
    if (list == nullptr || !list->is_array()) continue;
    if (auto s = import_proxy_list(list->as_array()); !s.empty()) return s;
  }
  for (std::string_view key : {"data", "config", "profile", "subscription", "result"}) {
    const Value* inner = doc.get(key);
    if (inner == nullptr) continue;
    std::vector<TovraServer> s;
    if (!inner->is_array()) {
      s = drop_placeholder_servers(import_sing_box_config(*inner));
      if (s.empty()) s = drop_placeholder_servers(import_xray_config(*inner));
    }
    if (s.empty()) s = import_envelope_lists(*inner, depth + 1);
    if (!s.empty()) return s;
  }
  return {};
}

namespace {

// servers.json holds `raw` two containers deep and a backup three, and the
// reader refuses a 128th level: a deeper member would import now and make
// the stored list unreadable at the next start.
constexpr int kStorableMemberDepth = json::kMaxDepth - 4;

// Whether a compact text nests at most `levels` arrays or objects: its
// brackets outside strings.
bool text_nests_within(std::string_view compact, int levels) {
  // No text nests deeper than it has opening brackets, strings included,
  // and nearly every text has far fewer than `levels`: memchr counts them
  // up to that many before the byte-by-byte walk is needed.
  std::size_t openings = 0;
  for (const char bracket : {'[', '{'}) {
    const char* at = compact.data();
    const char* const end = at + compact.size();
    while (openings <= static_cast<std::size_t>(levels) && at < end) {
      at = static_cast<const char*>(std::memchr(at, bracket, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
      ++openings;
      ++at;
    }
  }
  if (openings <= static_cast<std::size_t>(levels)) return true;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A backup holds a provider document two containers deep, one less than
// `raw`.
constexpr int kStorableDocumentDepth = kStorableMemberDepth + 1;

// Routing a server shares with its document (its rule sets lie within the
// route) was measured once for all of them when the document was made.
bool routing_storable(const TovraServer& s) {
  if (s.document && s.provider_route.shares_text(s.document->route) &&
      (s.provider_rule_set.is_null() || s.provider_rule_set.shares_text(s.document->rule_set))) {
    return s.document->route_depth <= kStorableMemberDepth;
  }
  return text_nests_within(s.provider_route.text(), kStorableMemberDepth) &&
         text_nests_within(s.provider_rule_set.text(), kStorableMemberDepth);
}

bool storable(const TovraServer& s) {
  return text_nests_within(s.raw.text(), kStorableMemberDepth) && routing_storable(s);
}

}  // namespace

bool is_importable_server(const TovraServer& s) {
  if (is_placeholder_address(s.address) || s.port < 2 || !storable(s)) return false;
  // A text without the all-zero UUID in it, nor any \u escape that could
  // spell one, holds no such "uuid": the member need not be looked up.
  // (A skipping search: a plain find stops at every "0" of the text.)
  static const std::boyer_moore_horspool_searcher zero_uuid(kZeroUuid.begin(), kZeroUuid.end());
  const std::string_view raw_text = s.raw.text();
  if (raw_text.find("\\u") == std::string_view::npos &&
      std::search(raw_text.begin(), raw_text.end(), zero_uuid) == raw_text.end()) {
    return true;
  }
  const std::optional<Value> uuid = s.raw.member("uuid");
  return !(uuid && uuid->is_string() && text::trim(uuid->as_string()) == kZeroUuid);
}

std::vector<TovraServer> drop_placeholder_servers(std::vector<TovraServer> servers) {
  // Asked once per document, not once per server of it.
  std::unordered_map<const state::ProviderDocument*, bool> storable_documents;
  const auto document_storable = [&](const TovraServer& s) {
    if (!s.document) return true;
    const auto [at, added] = storable_documents.try_emplace(s.document.get(), false);
    if (added) at->second = text_nests_within(json::to_compact(s.document->root), kStorableDocumentDepth);
    return at->second;
  };
  // Kept in place: a server moves only to close the gap a dropped one left.
  std::size_t kept = 0;
  for (TovraServer& s : servers) {
    if (!is_importable_server(s) || !document_storable(s)) continue;
    s.order = kept;
    s.id = "srv-" + std::to_string(kept + 1);
    if (&servers[kept] != &s) servers[kept] = std::move(s);
    ++kept;
  }
  servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(kept), servers.end());
  return servers;
}

std::string_view trim_name_separators(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_name_separator(text::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string server_display_name(std::string_view name, std::string_view address) {
  const std::string_view n = text::trim(name);
  if (n.empty() || text::iequals_ascii(n, "null") || text::iequals_ascii(n, "undefined")) return std::string(address);
  if (n.size() >= 3 && is_ascii_letter(n[0]) && is_ascii_letter(n[1])) {
    const std::string code = text::ascii_lower(n.substr(0, 2));
    const bool listed = std::any_of(std::begin(kNameCodes), std::end(kNameCodes),
                                    [&](std::string_view c) { return text::iequals_ascii(c, code); });
    std::size_t third = 2;
    if (listed && is_name_separator(text::next_code_point(n, third))) {
      const std::string_view rest = trim_name_separators(n.substr(2));
      return std::string(rest.empty() ? n : rest);
    }
  }
  return std::string(n);
}

std::set<std::string> document_tags(std::initializer_list<const Value*> lists) {
  std::set<std::string> tags;
  for (const Value* list : lists) {
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& entry : list->as_array()) {
      if (const std::string* tag = entry.get_string("tag")) tags.insert(*tag);
    }
  }
  return tags;
}

std::string unique_tag(std::string_view wanted, std::set<std::string>& taken) {
  std::string tag(wanted);
  for (std::size_t n = 2; taken.contains(tag); ++n) tag = std::string(wanted) + "-" + std::to_string(n);
  taken.insert(tag);
  return tag;
}

void name_provider_document(Value& raw, const state::ProviderDocumentRef& document) {
  raw.as_object().set(std::string(state::document_key(document->kind)), Value(document->digest));
}

void attach_provider_document(TovraServer& server, const state::ProviderDocumentRef& document) {
  server.document = document;
  server.provider_route = document->route;
  server.provider_rule_set = document->rule_set;
}

TovraServer make_config_server(std::uint64_t position, std::string protocol, std::string tag, std::string address,
                               std::uint16_t port, Value raw) {
  TovraServer s;
  s.id = "srv-" + std::to_string(position + 1);
  s.order = position;
  s.name = server_display_name(tag, address);
  const CountryGuess country = guess_country(s.name, address);
  s.country_code = country.country_code;
  s.flag = country.flag;
  s.protocol = std::move(protocol);
  s.tag = std::move(tag);
  s.address = std::move(address);
  s.port = port;
  s.raw = std::move(raw);
  s.available = true;
  return s;
}

}  // namespace tovra::servers
