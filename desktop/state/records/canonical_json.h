#pragma once
// The digest text of a generic JSON value: SHA-256 of its compact text, as 64
// lowercase hexadecimal characters. Server fingerprints and the
// connection-settings identity are built on it.

#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tovra::state {

std::string digest_text(const json::Value& value);
std::string digest_text_of(std::string_view compact_text);

}  // namespace tovra::state
