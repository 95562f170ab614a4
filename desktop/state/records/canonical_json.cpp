/*
 * Serializes a value to compact text before hashing, so whitespace between tokens of its source
 * cannot change the digest.
 */
#include "desktop/state/records/canonical_json.h"

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::state {

std::string digest_text_of(std::string_view compact_text) {
  return text::hex_lower(platform::sha256(compact_text));
}

std::string digest_text(const json::Value& value) { return digest_text_of(json::to_compact(value)); }

}  // namespace tovra::state
