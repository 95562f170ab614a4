#pragma once
// The routing slice of the settings (the twelve settings that decide what
// goes through the tunnel and how names are resolved): its export document
// routing-profile.json, its import from text, and the six named presets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::state {

// A routing profile document as read. A member the document lacks is absent
// here and leaves the setting as it is when applied: a partial document must
// not silently switch off strict routing or DNS capture.
struct RoutingProfileExport {
  std::string version;  // read, never checked
  std::optional<std::string> routing_profile;
  std::optional<bool> provider_route;
  std::optional<bool> bypass_lan;
  std::optional<bool> dns_hijack;
  std::optional<std::string> apps_mode;
  std::optional<std::vector<AppRule>> app_rules;
  std::optional<bool> strict_route;
  std::optional<bool> block_quic;
  std::optional<bool> block_ads;
  std::optional<std::string> dns_strategy;
  std::optional<std::string> dns_primary;
  std::optional<std::string> dns_secondary;
  bool operator==(const RoutingProfileExport&) const = default;
};

// Reads the document (an object by key, or an array by position with
// `version` first); repeated members and trailing characters are refused.
// Errors are the JSON reader's texts with line and column.
Result<RoutingProfileExport> parse_routing_profile_export(std::string_view text);
// Copies the members the document has into `settings` (app_rules whole).
void apply_routing_profile(const RoutingProfileExport& profile, TovraSettings& settings);
// The export document of the settings' routing slice, indented.
std::string routing_profile_export_json(const TovraSettings& settings);
// Sets routing_profile to the preset's name and the flags of its row;
// "unknown routing preset" for any other name (exact, case-sensitive).
Status apply_routing_preset_to(std::string_view preset, TovraSettings& settings);

// Command bodies.
Result<AppSnapshot> apply_routing_preset(AppHandle& app, TovraAppState& state, const std::string& preset);
Result<std::string> export_routing_profile(TovraAppState& state);  // the written file's path
Result<AppSnapshot> import_routing_profile_from_json(AppHandle& app, TovraAppState& state, const std::string& text);

}  // namespace tovra::state
