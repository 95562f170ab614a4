#include "desktop/servers/server_identity.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/text/text.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/share_link.h"
#include "platform/sha256_stream.h"

namespace tovra::servers {
namespace {

std::string folded_protocol(std::string_view protocol) { return text::ascii_lower(text::trim(protocol)); }

}  // namespace

std::string normalize_host(std::string_view host) {
  std::string_view h = text::trim(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return text::unicode_lower(h);
}

namespace {

// Whether `raw` is the outbound its link gave when this run parsed it; with
// `at_order`, as it gives it at the record's present position, which names
// an unnamed link's tag.
bool raw_is_link_parse(const TovraServer& server, bool at_order) {
  const TovraServer::LinkParse& kept = server.link_parse;
  return kept.raw.shares_text(server.raw) && (!at_order || kept.any_position || kept.position == server.order);
}

}  // namespace

std::optional<TovraServer> reparse_raw_link(const TovraServer& server) {
  const std::optional<json::Value> link = server.raw.member("_raw_link");
  if (!link || !link->is_string()) return std::nullopt;
  std::optional<TovraServer> parsed = parse_share_link(link->as_string(), server.order);
  if (!parsed || parsed->protocol != server.protocol || parsed->address != server.address ||
      parsed->port != server.port) {
    return std::nullopt;
  }
  return parsed;
}

json::Value resolve_fingerprint_raw(const TovraServer& server) {
  if (raw_is_link_parse(server, false)) return server.raw.parse();
  if (std::optional<TovraServer> parsed = reparse_raw_link(server)) return parsed->raw.parse();
  return server.raw.parse();
}

namespace {

bool same_text(const json::CompactValue& kept, const json::CompactValue& now) {
  return kept.is_null() ? now.is_null() : kept.shares_text(now);
}

// The fingerprint the load kept, while the record is what it was made from.
const std::string* known_fingerprint(const TovraServer& server) {
  const TovraServer::Identity* known = server.known_identity.identity.get();
  if (known == nullptr || !known->raw.shares_text(server.raw) ||
      !same_text(known->provider_route, server.provider_route) ||
      !same_text(known->provider_rule_set, server.provider_rule_set) || known->port != server.port ||
      known->protocol != server.protocol || known->address != server.address) {
    return nullptr;
  }
  return &known->fingerprint;
}

std::string fingerprint_afresh(const TovraServer& server);

}  // namespace

std::string server_fingerprint(const TovraServer& server) {
  if (const std::string* known = known_fingerprint(server)) return *known;
  return fingerprint_afresh(server);
}

namespace {

std::string fingerprint_afresh(const TovraServer& server) {
  // The SHA-256 of the compact text of the identity object, written from
  // the parts' texts (its keys in byte order), so no outbound is parsed or
  // copied. The provider's routing is hashed where it lies: a document's
  // servers share it, and a copy per server would be its whole size each.
  platform::Sha256Stream hash;
  const auto feed = [&hash](std::string_view bytes) { hash.update(bytes); };
  std::string piece = "{\"address\":";
  json::write_string(piece, normalize_host(server.address));
  piece += ",\"port\":";
  piece += std::to_string(server.port);
  piece += ",\"protocol\":";
  json::write_string(piece, folded_protocol(server.protocol));
  piece += ",\"provider_route\":";
  feed(piece);
  feed(server.provider_route.text());
  feed(",\"provider_rule_set\":");
  feed(server.provider_rule_set.text());
  piece = ",\"raw\":";
  // The share link itself and the display tag do not change what the server
  // connects to; so neither does the position an unnamed link's tag counts.
  const std::optional<TovraServer> parsed =
      raw_is_link_parse(server, false) ? std::nullopt : reparse_raw_link(server);
  (parsed ? parsed->raw : server.raw).write_without(piece, {"tag", "_raw_link"});
  piece += '}';
  feed(piece);
  return text::hex_lower(hash.finish());
}

}  // namespace

void collect_server_fingerprints(const std::vector<TovraServer>& servers, FingerprintMap& map) {
  for (const TovraServer& s : servers) map.insert_or_assign(s.id, server_fingerprint(s));
}

bool servers_differ(const TovraServer* a, const TovraServer* b) {
  if (a == nullptr) return b != nullptr;
  if (b == nullptr) return true;
  return server_fingerprint(*a) != server_fingerprint(*b);
}

std::string server_dedupe_key(const TovraServer& server) {
  std::string_view address = text::trim(server.address);
  while (!address.empty() && address.back() == '.') address.remove_suffix(1);
  std::string key = folded_protocol(server.protocol);
  key += '|';
  key += text::ascii_lower(address);
  key += '|';
  key += std::to_string(server.port);
  return key;
}

std::uint64_t name_score(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  std::uint64_t score = std::min<std::uint64_t>(trimmed.size(), 100);
  for (std::size_t pos = 0; pos < trimmed.size();) {
    if (text::is_unicode_alphabetic(text::next_code_point(trimmed, pos))) score += 4;
  }
  return score;
}

namespace {

void normalize_server(TovraServer& s) {
  // The text read from the file stays when the link gives the same one
  // again, as it nearly always does: replacing it would free every loaded
  // text while the records around them stay, leaving the heap in holes.
  if (raw_is_link_parse(s, true)) {
    // Parsed already in this run (an import just made it).
  } else if (std::optional<TovraServer> parsed = reparse_raw_link(s)) {
    if (parsed->raw != s.raw) s.raw = std::move(parsed->raw);
    s.link_parse = {s.raw, s.order, parsed->link_parse.any_position};
  }
  // A provider server's fingerprint hashes its document's whole routing:
  // made once here, not at each question of the run.
  if (!s.raw.is_null() && (!s.provider_route.is_null() || !s.provider_rule_set.is_null())) {
    s.known_identity.identity = std::make_shared<const TovraServer::Identity>(TovraServer::Identity{
        fingerprint_afresh(s), s.raw, s.provider_route, s.provider_rule_set, s.protocol, s.address, s.port});
  }
  if (text::trim(s.country_code).empty() || text::trim(s.flag).empty()) {
    CountryGuess guess = guess_country(s.name, s.address);
    s.country_code = std::move(guess.country_code);
    s.flag = std::move(guess.flag);
  }
}

}  // namespace

std::vector<TovraServer> normalize_loaded_servers(std::vector<TovraServer> servers) {
  // Re-parsing every link is the bulk of loading or applying a large list;
  // each server is on its own, so a long list is shared out among the cores.
  constexpr std::size_t kPerThread = 1000;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min<std::size_t>(std::min<std::size_t>(cores, 4), servers.size() / kPerThread);
  if (parts <= 1) {
    for (TovraServer& s : servers) normalize_server(s);
    return servers;
  }
  const std::size_t step = (servers.size() + parts - 1) / parts;
  auto run = [&](std::size_t begin) {
    const std::size_t end = std::min(servers.size(), begin + step);
    for (std::size_t i = begin; i < end; ++i) normalize_server(servers[i]);
  };
  std::vector<std::future<void>> others;
  for (std::size_t p = 1; p < parts; ++p) others.push_back(std::async(std::launch::async, run, p * step));
  run(0);
  for (auto& f : others) f.get();
  return servers;
}

std::optional<std::string> find_same_server_id(const TovraServer& server, const std::vector<TovraServer>& candidates) {
  const std::string_view protocol = text::trim(server.protocol);
  const std::string host = normalize_host(server.address);
  std::optional<std::string> fingerprint;  // made once a candidate could match
  for (const TovraServer& c : candidates) {
    // The fingerprint holds the folded protocol, the normalised host and the
    // port: a candidate that differs in one of them cannot share it.
    if (c.port != server.port || !text::iequals_ascii(text::trim(c.protocol), protocol) ||
        normalize_host(c.address) != host) {
      continue;
    }
    if (!fingerprint) fingerprint = server_fingerprint(server);
    if (server_fingerprint(c) == *fingerprint) return c.id;
  }
  return std::nullopt;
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
    if (auto same = find_same_server_id(*previous, candidates)) return same;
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

}  // namespace tovra::servers
