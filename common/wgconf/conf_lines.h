#pragma once
// The line syntax of WireGuard and AmneziaWG configuration texts (the
// wg-quick / awg-quick form): section headers and key lines, without any
// meaning given to them. The importer and the route helpers read their keys
// through this one reader; it needs nothing outside common, so the tunnel
// service can read the same texts the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::wgconf {

// Splits a text into lines at line feeds, carriage returns and the pair of
// them (old editors end lines with a carriage return alone). A text ending in
// a line end ends with one empty line, and the empty text is one empty line.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : text_(text) {}
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The two readings of the text in use:
// - conf: the importers' reading. Lines beginning with "#" or ";" are
//   comments; elsewhere a "#" starts a comment that runs to the end of the
//   line, as wg-quick strips it. A header begins with "[" and ends with "]"
//   (so a header followed by a comment is no header).
// - routes: the route helpers' reading. A comment starts at the first "#" or
//   ";" anywhere; a header is any remaining line beginning with "[".
enum class Syntax : std::uint8_t { conf, routes };

enum class LineKind : std::uint8_t { header, entry };

struct Line {
  LineKind kind = LineKind::entry;
  std::string_view header;  // header: the trimmed line, brackets included
  std::string_view key;     // entry: the text before the first "=", trimmed, case kept
  std::string_view value;   // entry: the rest, trimmed
};

// The header and key lines of a text in order; empty lines, comments and
// lines without "=" are passed over.
class LineReader {
 public:
  LineReader(std::string_view text, Syntax syntax) : lines_(text), syntax_(syntax) {}
  bool next(Line& line);

 private:
  LineSplitter lines_;
  Syntax syntax_;
};

// An Endpoint value cut into its host and port: "[HOST]:PORT", the host
// between the first "[" and the first "]:", or "HOST:PORT" at the last
// colon, where a host with a colon of its own is refused (an IPv6 address
// needs its brackets, or its last group would be taken for the port). The
// port is a decimal number from 1 to 65535; the host is left as written
// (untrimmed, maybe empty) for the caller's own checks.
struct EndpointParts {
  std::string_view host;
  std::uint16_t port = 0;
  bool bracketed = false;
};
std::optional<EndpointParts> split_endpoint(std::string_view value);

// `s` without every leading and trailing "[" and "]".
std::string_view strip_brackets(std::string_view s);

// A header's name: every leading and trailing "[" and "]" removed, then
// trimmed ("[[ Peer ]]" -> "Peer").
std::string_view section_name(std::string_view header);

// "PreUp", "PostUp", "PreDown" and "PostDown" in any case: lines that would
// run commands as whoever loads the text.
bool is_hook_key(std::string_view key);
// Its refusal is msg::kHookCommandsNotAllowed (messages.h).

}  // namespace tovra::wgconf
