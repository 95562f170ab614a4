#pragma once
// Small text helpers shared by every module: UTF-8 checks, Unicode white
// space, ASCII case, base64 and hex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; returns
// U+FFFD and advances one byte on a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);
// `bytes` as valid UTF-8: each byte that does not begin a well-formed
// sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first `limit` code points of `s` (a malformed byte counts as one).
std::string_view first_code_points(std::string_view s, std::size_t limit);
// The longest start of `s` of at most `max_bytes` bytes that does not end
// inside a code point.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// The text with terminal escape sequences removed: ESC "[" up to and
// including the next ASCII letter (or the end); a lone ESC stays.
std::string strip_terminal_escapes(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Control characters U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);
bool has_control_characters(std::string_view s);
// `s` without its control characters (C0, DEL, C1), but for the ASCII
// controls listed in `kept` (a tab or a line feed, say). `s` is UTF-8.
std::string remove_control_characters(std::string_view s, std::string_view kept = {});

// Full Unicode lower-casing: the default case mapping with the unconditional
// special casings, and capital sigma at the end of a word as final sigma.
// Invalid UTF-8 bytes are copied unchanged. The same tables on every OS.
std::string unicode_lower(std::string_view s);
// The Unicode Alphabetic property (DerivedCoreProperties).
bool is_unicode_alphabetic(char32_t cp);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// An unsigned decimal: an optional leading "+", then one or more ASCII
// digits and nothing else, at most `max`. Nothing on overflow.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view s, std::uint64_t max = UINT64_MAX);

std::string hex_lower(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Strict standard base64 with padding; absent on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

enum class Base64Alphabet { standard, url_safe };  // "+/" or "-_"
// Strict decoding in one alphabet, padded ("=" to a multiple of 4) or
// unpadded (no "=" at all). Unlike base64_decode it also refuses non-zero
// unused bits in the last character, so only canonical text decodes.
std::optional<std::string> base64_decode_exact(std::string_view text, Base64Alphabet alphabet, bool padded);

// Formats 16 random bytes as a UUID version 4, hyphenated, lower case.
std::string format_uuid_v4(const std::uint8_t (&bytes)[16]);
// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either case) joined
// by hyphens: the written form of a UUID of any version.
bool has_uuid_shape(std::string_view s);

}  // namespace tovra::text
