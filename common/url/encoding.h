#pragma once
// Byte-level helpers shared by the URL parser and the host parser: membership
// in a percent-encode set, and UTF-8 well-formedness. The parser works on
// UTF-8 bytes; every byte of a multi-byte sequence is above 0x7E and so in
// every set, which makes byte-wise encoding equal to code-point-wise encoding.

#include <string>
#include <string_view>

#include "common/url/url.h"

namespace tovra::url::detail {

bool in_encode_set(unsigned char c, PercentEncodeSet set);

// Appends `c`, or its "%XX" form when it is in `set`.
void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set);
// The same for every byte of `bytes`.
void append_encoded_run(std::string& out, std::string_view bytes, PercentEncodeSet set);

bool is_valid_utf8(std::string_view bytes);

// Replaces each ill-formed UTF-8 sequence with U+FFFD, as decoding the bytes
// to a string of scalar values would.
std::string scrub_utf8(std::string_view bytes);

}  // namespace tovra::url::detail
