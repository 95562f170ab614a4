#pragma once
// The texts of the importers that do not sit next to their concept (the
// import limits live in config_import.h, the run checks in
// runnable_check.h), kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::servers::msg {

// import
inline constexpr std::string_view kLinkNotImported = "not a supported share link, or a malformed one";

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
