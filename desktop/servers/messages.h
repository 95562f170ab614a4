#pragma once
// The texts of the importers that do not sit next to their concept (the
// import limits live in config_import.h, the run checks in
// runnable_check.h), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::servers::msg {

// import
inline constexpr std::string_view kLinkNotImported = "not a supported share link, or a malformed one";
inline constexpr std::string_view kLineNotUtf8 = "the line holds bytes that are not UTF-8 text";
inline constexpr std::string_view kEntryNotUtf8 = "the entry holds bytes that are not UTF-8 text";
inline constexpr std::string_view kConfigNotUtf8 = "the WireGuard configuration holds bytes that are not UTF-8 text";
// "WireGuard Peer.Endpoint {host} is ..."
inline std::string endpoint_placeholder(std::string_view host) {
  return "WireGuard Peer.Endpoint " + std::string(host) +
         " is a placeholder address (this computer, or no address at all), not a server: nothing was imported";
}
// A link whose server is this computer or no address at all (127.0.0.1,
// localhost, ::1, 0.0.0.0): a provider's placeholder, not a server.
inline constexpr std::string_view kPlaceholderAddress =
    "a placeholder address (this computer, or no address at all), not a server";
// The entry of a pasted text a refusal names: "line 3".
inline std::string line_entry(std::size_t number) { return "line " + std::to_string(number); }
// An entry of a document's list that has no usable name: "entry 3".
inline std::string list_entry(std::size_t number) { return "entry " + std::to_string(number); }
// What add_link tells of the entries an import refused, the first few named.
inline std::string entries_refused(std::string_view count, std::string_view named) {
  return "not imported (" + std::string(count) + "): " + std::string(named);
}

// the server host of a link
inline constexpr std::string_view kHostNotUtf8 = "the server host is not UTF-8 text once its escapes are decoded";
inline constexpr std::string_view kHostEmpty = "the link names no server host";
inline constexpr std::string_view kHostNotDomainName = "the server host is not a valid international domain name";
inline std::string host_character(std::string_view code_point) {
  return "the server host holds the character " + std::string(code_point) + ", which no host name may hold";
}

// the link the official Hysteria 2 core is handed
inline constexpr std::string_view kHysteriaLinkInvalid = "Hysteria share link is invalid";
inline constexpr std::string_view kHysteria2ObfsPasswordMissing =
    "Hysteria 2 obfuscation needs a password; the server profile gives none";
inline constexpr std::string_view kHysteria2ObfsUnknown =
    "Hysteria 2 link key \"obfs\" names an obfuscation the official core does not know";
inline constexpr std::string_view kHysteria2EchNotBase64 =
    "Hysteria 2 link key \"ech\" is not an ECH config list in base64; the core would open it as a file";

// the YAML reader
inline constexpr std::string_view kYamlMergeKeyInvalid = "YAML merge key (<<) needs a mapping or a list of mappings";
inline std::string yaml_alias_unknown(std::string_view name) {
  return "YAML alias *" + std::string(name) + " refers to no anchor before it";
}
inline std::string yaml_too_deep(std::string_view levels) {
  return "YAML nesting is deeper than " + std::string(levels) + " levels";
}
inline std::string yaml_too_many_nodes(std::string_view nodes) {
  return "YAML document expands to more than " + std::string(nodes) + " nodes";
}
inline std::string yaml_too_much_text(std::string_view bytes) {
  return "YAML document expands to more than " + std::string(bytes) + " bytes of text";
}
inline std::string yaml_too_large(std::string_view bytes) {
  return "YAML text is larger than " + std::string(bytes) + " bytes";
}
inline constexpr std::string_view kYamlReaderFailed = "YAML reader could not be created";

}  // namespace tovra::servers::msg
