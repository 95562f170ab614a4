#pragma once
// One imported text (a subscription body or what the user pasted) to server
// records: share links, a WireGuard configuration, Clash YAML, sing-box or
// Xray JSON, JSON envelopes of such lists, any of them base64-wrapped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// The largest text an import reads: the subscription download's body cap.
inline constexpr std::size_t kMaxImportTextBytes = std::size_t{8} << 20;
// The most servers one import gives: as many as a backup restores.
inline constexpr std::size_t kMaxImportServers = 100000;

inline constexpr std::string_view kImportTextTooLarge =
    "the text to import is larger than 8 MiB (8388608 bytes), the most an import reads";
inline constexpr std::string_view kImportTooManyServers =
    "the text to import gives more than 100000 servers, more than a backup of the list could restore";

// Whether an import error refuses a text for its size (the text, its
// number of servers, the copies a provider document would need) rather than
// for its form.
bool is_size_refusal(std::string_view message);

// Undoes a whole-body base64 encoding (after a leading UTF-8 byte-order mark,
// which is dropped) when the decoded text looks like links
// or JSON; otherwise the trimmed text.
std::string normalize_import_body(std::string_view text);

// One entry an import left out, and why. Neither text holds credentials:
// the entry is named by its server's name or its line number.
struct SkippedEntry {
  std::string entry;
  std::string reason;
  // Refused for a reason the user can act on, not merely no supported link.
  bool refused = false;
};

// The entries an import left out: how many, and the first few of them with
// their reasons (a text of a hundred thousand lines that are no links must
// not cost a hundred thousand records, nor log lines); the refused ones are
// counted and kept apart too, since those are the ones the user is told of.
struct SkippedEntries {
  static constexpr std::size_t kExamples = 3;
  std::size_t count = 0;
  std::vector<SkippedEntry> first;
  std::size_t refused_count = 0;
  std::vector<SkippedEntry> first_refused;
  void add(std::string entry, std::string reason, bool refused = false);
};

// The servers an import gives, and the entries it left out, for the caller
// to log.
struct ImportReport {
  std::vector<TovraServer> servers;
  SkippedEntries skipped;
};

// Errors: a text over kMaxImportTextBytes, a list over kMaxImportServers, a
// sing-box or Xray document whose servers' copies exceed the copy budget,
// and the WireGuard reader's, for a text with an [Interface] line; every
// other form gives a list, possibly empty. Servers no core can
// run (unrunnable_reason) are left out with their reason; share-link lines
// that give no server are left out as unsupported or malformed.
Result<ImportReport> import_config_report(std::string_view text);
// The servers of import_config_report.
Result<std::vector<TovraServer>> import_config_text(std::string_view text);

// For the user: how many entries were refused (SkippedEntry::refused), the
// first few by name and reason; nothing when none was.
std::optional<std::string> refusal_notice(const SkippedEntries& skipped);

// The servers of a provider's document share one copy of it (see
// state::ProviderDocument).
std::vector<TovraServer> import_sing_box_config(const json::Value& doc);
std::vector<TovraServer> import_xray_config(const json::Value& doc);
std::vector<TovraServer> import_clash_proxies(const json::Value& doc);
std::vector<TovraServer> import_envelope_lists(const json::Value& doc, int depth);
std::vector<TovraServer> import_proxy_list(const json::Array& list);

// Whether an import keeps the server: not a placeholder (its address, a
// port below 2, the all-zero UUID) and storable as it is.
bool is_importable_server(const TovraServer& server);
// Drops the entries is_importable_server refuses and renumbers id "srv-{n}"
// and order n-1.
std::vector<TovraServer> drop_placeholder_servers(std::vector<TovraServer> servers);

std::string server_display_name(std::string_view name, std::string_view address);
std::string_view trim_name_separators(std::string_view text);

}  // namespace tovra::servers
