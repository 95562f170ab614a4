#pragma once
// Redaction of text before it reaches the application log, a stored error or
// a support export: subscription addresses, share links, credentials and
// device identifiers never leave in the clear. Pure functions; none fails.

#include <string>
#include <string_view>

namespace tovra::log {

// Free text before it is logged or stored as an error. Pieces between runs of
// white space pass redact_token and are joined with one blank (so a multi-line
// text becomes one line); then every http/https address that is not already
// in redacted form is reduced to scheme://host[:port]/[redacted].
std::string redact_log_text(std::string_view text);

// The rule for one piece without white space: a URL keeps only scheme, host
// and port; a key=value pair whose key holds a secret word loses its value;
// an 8-4-4-4-12 hexadecimal identifier becomes "[redacted-id]".
std::string redact_token(std::string_view piece);

// One line of a log excerpt: cut after the word Bearer when it carries a
// bearer value, else redacted piece by piece and joined with one blank.
std::string redact_log_line(std::string_view line);

// A multi-line log excerpt for the support exports: the last 300 lines, each
// redacted piece by piece (a line with a bearer value is cut there), each
// ended by a line feed, at most 60000 characters in all.
std::string redacted_log_tail(std::string_view text);

}  // namespace tovra::log
