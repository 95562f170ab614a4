/*
 * Reads and writes the routing slice of the settings as JSON and changes the live settings from
 * such a document or from a row of a fixed table. Both changes take the operation guard first,
 * then parse or look up their input, and only then hand an edit to commit_settings_change, so bad
 * input fails before anything is staged. That edit works on a checkpoint of the data record, which
 * goes to commit_staged_state once the data lock is released. Values the input does not carry are
 * left alone by the edit.
 */
#include "desktop/state/store/routing_profiles.h"

#include <mutex>

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "common/text/path_text.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/record_io.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/staged_commit.h"

namespace tovra::state {
namespace {

// The position of a key is the index that the switch in parse_routing_profile_export receives:
// app_rules is 6 here and case 6 there. A key inserted or moved here needs the same change in the
// switch, and it also shifts the meaning of documents written as an array.
constexpr std::string_view kKeys[] = {"version",      "routing_profile", "provider_route", "bypass_lan",
                                      "dns_hijack",   "apps_mode",       "app_rules",      "strict_route",
                                      "block_quic",   "block_ads",       "dns_strategy",   "dns_primary",
                                      "dns_secondary"};
constexpr json::RecordSpec kSpec{"struct RoutingProfileExport", kKeys, std::size(kKeys)};

// Presence decides, not the value: a present false or empty string overwrites the setting, and
// only an empty optional leaves it.
template <class T>
void copy_if_present(const std::optional<T>& from, T& to) {
  if (from) to = *from;
}

// The presets are routing profiles by name; the profiles outside this table
// (provider_custom, a provider's own) are no preset.
struct PresetRow {
  RoutingProfile profile;
  // From here on nullopt keeps the user's own value, while false switches the setting off.
  std::optional<bool> provider_route;
  std::optional<bool> bypass_lan;
  std::optional<bool> block_quic;
  std::optional<bool> block_ads;
  std::optional<XudpAction> xudp_action;
};

// With provider_route and block_ads both on, streaming turns provider_route off, bypass_lan on and
// block_quic off, and block_ads stays on because its cell is nullopt. Only global sets
// xudp_action.
constexpr PresetRow kPresets[] = {
    {RoutingProfile::global, false, false, false, false, XudpAction::proxy},
    {RoutingProfile::provider, true, true, std::nullopt, std::nullopt, std::nullopt},
    {RoutingProfile::balanced, true, true, std::nullopt, false, std::nullopt},
    {RoutingProfile::ru_direct, true, true, std::nullopt, std::nullopt, std::nullopt},
    {RoutingProfile::streaming, false, true, false, std::nullopt, std::nullopt},
    {RoutingProfile::ads_block, true, true, std::nullopt, true, std::nullopt},
};

// The result points into the constant table, so it stays valid for the whole run; null means the
// name is no preset.
const PresetRow* find_preset(std::string_view name) {
  const std::optional<RoutingProfile> profile = kRoutingProfileChoices.parse(name);
  for (const PresetRow& row : kPresets) {
    // An unparsed name is an empty optional, which equals no row, so it needs no check of its own.
    // A profile that parses but has no row ends the same way.
    if (row.profile == profile) return &row;
  }
  return nullptr;
}

void apply_preset_row(const PresetRow& row, TovraSettings& s) {
  s.routing_profile = std::string(text_of(row.profile));
  copy_if_present(row.provider_route, s.provider_route);
  copy_if_present(row.bypass_lan, s.bypass_lan);
  copy_if_present(row.block_quic, s.block_quic);
  copy_if_present(row.block_ads, s.block_ads);
  // The setting is text and the row holds an enum value, so copy_if_present does not fit here.
  if (row.xudp_action) s.xudp_action = std::string(text_of(*row.xudp_action));
}

// The end of import and preset: normalise the staged settings, decide on a
// restart of a running connection, and commit. The caller holds the
// operation lock; `change` edits the staged settings under the data lock.
template <class Change>
Result<AppSnapshot> commit_settings_change(AppHandle& app, TovraAppState& state, Change&& change) {
  // A slice of settings over the defaults would replace the user's damaged
  // file, and everything outside the slice with it.
  if (state.data.with([](const AppStateData& data) { return data.overwrite_blocked.settings; })) {
    return fail(std::string(kSettingsFileBlocked));
  }
  StateCheckpoint staged;
  std::optional<std::string> keep_server_id;
  bool restart = false;
  state.data.with([&](AppStateData& data) {
    // The edit goes into the checkpoint and not into the live record, so readers of the data keep
    // seeing the old settings until the commit.
    staged = checkpoint_state(data);
    change(staged.settings);
    // Normalising has to come before the comparison below, so that the restart is decided on the
    // values that will be committed.
    normalize_settings(staged.settings);
    keep_server_id = data.active_server_id;
    // Without a running connection there is nothing to restart, whatever changed.
    restart = data.runtime_up() && connection_settings_changed(data, staged.settings);
  });
  // Runs after the data lock is released; the operation lock held by the caller spans the gap
  // between staging and commit.
  return commit_staged_state(app, state, staged, keep_server_id, restart, std::nullopt);
}

}  // namespace

Result<RoutingProfileExport> parse_routing_profile_export(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) -> Result<RoutingProfileExport> {
    RoutingProfileExport p;
    auto text_field = [&](std::optional<std::string>& f) -> Status {
      TOVRA_ASSIGN(f, src.string());
      return ok();
    };
    auto bool_field = [&](std::optional<bool>& f) -> Status {
      TOVRA_ASSIGN(f, src.boolean());
      return ok();
    };
    // A failure in one member returns from the whole parse, so a half-filled profile never reaches
    // the caller.
    TOVRA_TRY(json::read_record(src, kSpec, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: {
          TOVRA_ASSIGN(p.version, src.string());
          return ok();
        }
        case 1: return text_field(p.routing_profile);
        case 2: return bool_field(p.provider_route);
        case 3: return bool_field(p.bypass_lan);
        case 4: return bool_field(p.dns_hijack);
        case 5: return text_field(p.apps_mode);
        case 6: {
          TOVRA_ASSIGN(p.app_rules, read_app_rules(src));
          return ok();
        }
        case 7: return bool_field(p.strict_route);
        case 8: return bool_field(p.block_quic);
        case 9: return bool_field(p.block_ads);
        case 10: return text_field(p.dns_strategy);
        case 11: return text_field(p.dns_primary);
        // Index 12, the last key. A key appended to kKeys without a case of its own would land
        // here and overwrite dns_secondary.
        default: return text_field(p.dns_secondary);
      }
    }));
    return p;
  });
}

// Copies without checking values; the import path relies on normalize_settings running afterwards.
// A document holding only block_quic changes that one setting.
void apply_routing_profile(const RoutingProfileExport& p, TovraSettings& s) {
  copy_if_present(p.routing_profile, s.routing_profile);
  copy_if_present(p.provider_route, s.provider_route);
  copy_if_present(p.bypass_lan, s.bypass_lan);
  copy_if_present(p.dns_hijack, s.dns_hijack);
  copy_if_present(p.apps_mode, s.apps_mode);
  copy_if_present(p.app_rules, s.app_rules);
  copy_if_present(p.strict_route, s.strict_route);
  copy_if_present(p.block_quic, s.block_quic);
  copy_if_present(p.block_ads, s.block_ads);
  copy_if_present(p.dns_strategy, s.dns_strategy);
  copy_if_present(p.dns_primary, s.dns_primary);
  copy_if_present(p.dns_secondary, s.dns_secondary);
}

// Writes every routing key, so importing the result replaces the whole slice, unlike a partial
// document written by hand. The names must match kKeys, or the parser would not assign them to
// their fields.
std::string routing_profile_export_json(const TovraSettings& s) {
  std::string out;
  json::ObjectWriter w(out, 0);
  w.string("version", kProgramVersion);
  w.string("routing_profile", s.routing_profile);
  w.boolean("provider_route", s.provider_route);
  w.boolean("bypass_lan", s.bypass_lan);
  w.boolean("dns_hijack", s.dns_hijack);
  w.string("apps_mode", s.apps_mode);
  write_app_rules(w.key("app_rules"), s.app_rules, w.child_level());
  w.boolean("strict_route", s.strict_route);
  w.boolean("block_quic", s.block_quic);
  w.boolean("block_ads", s.block_ads);
  w.string("dns_strategy", s.dns_strategy);
  w.string("dns_primary", s.dns_primary);
  w.string("dns_secondary", s.dns_secondary);
  w.finish();
  return out;
}

// Edits the given settings in place, with no lock, normalising or commit; an unknown name leaves
// them untouched.
Status apply_routing_preset_to(std::string_view preset, TovraSettings& s) {
  const PresetRow* row = find_preset(preset);
  if (row == nullptr) return fail(std::string(msg::kUnknownRoutingPreset));
  apply_preset_row(*row, s);
  return ok();
}

Result<std::string> export_routing_profile(TovraAppState& state) {
  // Copied under the data lock so that the file is written without holding it.
  const TovraSettings settings = state.data.with([](const AppStateData& data) { return data.settings; });
  TOVRA_TRY(write_export_file(state.paths.routing_profile_file, routing_profile_export_json(settings)));
  return text::path_text(state.paths.routing_profile_file);
}

Result<AppSnapshot> import_routing_profile_from_json(AppHandle& app, TovraAppState& state, const std::string& text) {
  // The guard lives until the function returns and so covers the commit, as commit_settings_change
  // requires.
  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));
  TOVRA_ASSIGN(const RoutingProfileExport profile, parse_routing_profile_export(text));
  return commit_settings_change(app, state, [&](TovraSettings& s) { apply_routing_profile(profile, s); });
}

Result<AppSnapshot> apply_routing_preset(AppHandle& app, TovraAppState& state, const std::string& preset) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));
  const PresetRow* row = find_preset(preset);
  if (row == nullptr) return fail(std::string(msg::kUnknownRoutingPreset));
  return commit_settings_change(app, state, [&](TovraSettings& s) { apply_preset_row(*row, s); });
}

}  // namespace tovra::state
