#pragma once
// Readable reasons from a core's raw failure output: the diagnosis of
// sing-box error output, the message of a failed XHTTP probe, and the first
// error line of a core's check output (the one line of it that reaches the
// application log).

#include <optional>
#include <string>
#include <string_view>

namespace tovra::runtime {

// `bytes` as valid UTF-8: each malformed byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text with terminal escape sequences removed: ESC "[" up to and
// including the next ASCII letter (or the end); a lone ESC stays.
std::string strip_terminal_escapes(std::string_view text);

// sing-box's error output turned into a message (possibly empty): one of the
// fixed explanations for the known failures, the first line holding
// "panic:" (at most 900 characters), or the first 18 lines (at most 1600
// characters). Bytes that are not UTF-8 become U+FFFD; a cut never splits a
// character.
std::string diagnose_core_failure(std::string_view error_output);

// The error output of a sing-box run that refused its configuration before
// it started anything (the same reading of the file and the same building
// of the service that its check does), as diagnose_core_failure reads that
// check's output: the run's "create service: " wrapper taken off, so the
// message is the one the check gives. None when the run got further (a
// failure to start a listener or the TUN device, say).
std::optional<std::string> diagnose_run_refusal(std::string_view error_output);

// The message of a failed XHTTP probe from its error text, with the category
// that follows "xray runtime category: " ("data-plane" when none).
std::string xhttp_probe_failure_message(std::string_view probe_error);

// The first line of a core's output that reports an error (it holds
// "fail", "error", "fatal", "panic" or "invalid" in any case), else the last
// non-empty line; escapes removed, trimmed, not UTF-8 replaced, at most 500
// characters. Empty when the output has no text.
std::string first_error_line(std::string_view output);

// What a refusal of Xray's own configuration test says to the user, from
// the first error line of its output (already redacted), by what Xray says
// failed: its XHTTP transport ("XHTTP configuration is invalid: {cause}"),
// its REALITY settings, or the rule data of the routing rules (a geosite
// or geoip file); otherwise "Xray configuration is invalid: " and the line
// itself. {cause} is the innermost cause of Xray's chain of errors.
std::string xray_refusal_message(std::string_view first_line);

// The last line of a core's output that reports an error (as
// first_error_line tells one), else its last non-empty line; the same form.
std::string last_error_line(std::string_view output);

// Why a core that ended at its start ended, for the start's failure text:
// the last line of its run that reports an error (its error log read last,
// so that a line there wins; Xray says why on its standard output), a
// structured line ({"msg": ..., "error": ...}, Hysteria's) as "msg: error",
// passed through the log's redaction. Empty when the run wrote nothing.
std::string ended_core_reason(std::string_view output_tail, std::string_view error_tail);

}  // namespace tovra::runtime
