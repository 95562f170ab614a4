#pragma once
// YAML text to a generic JSON value, as Clash and mihomo files need it:
// mappings become objects, sequences arrays, scalars JSON scalars (YAML 1.2
// core schema for plain scalars), with anchors, aliases and merge keys.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::servers {

// Bounds for one read. Aliases count with everything they expand to, so an
// alias bomb stops at the node and text limits instead of exhausting memory.
struct YamlLimits {
  std::size_t max_input_bytes = 16u << 20;
  std::size_t max_depth = 128;
  std::uint64_t max_nodes = 2'000'000;
  std::uint64_t max_text_bytes = 64u << 20;  // scalar and key text, expanded
};

// Reads the first document of the text (an empty text gives null). Plain
// scalars: null/Null/NULL/~/empty -> null; true/false in three spellings ->
// bools; decimal, 0x and 0o integers -> numbers when they fit 64 bits;
// decimal floats -> numbers. Everything else, every quoted or block scalar,
// integers with a leading zero or beyond 64 bits and infinities stay text.
// A repeated key keeps its last value; merge keys (`<<`) fill in keys the
// mapping does not set itself, earlier sources first. Keys that are not
// strings become their text as written (collections their compact JSON).
Result<json::Value> parse_yaml(std::string_view text, const YamlLimits& limits = {});

}  // namespace tovra::servers
