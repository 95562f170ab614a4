#include "desktop/state/records/settings_migration.h"

#include <string>
#include <string_view>

#include "common/text/text.h"
#include "desktop/state/records/settings_validation.h"

namespace tovra::state {

namespace {

constexpr std::uint32_t kSchemaVersion = 3;
constexpr std::uint32_t kHonestyVersion = 2;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

void trim_in_place(std::string& s) { s = std::string(text::trim(s)); }

void trim_lower_in_place(std::string& s) { s = text::ascii_lower(text::trim(s)); }

void strip_double_quotes(std::string& s) {
  const std::size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  const std::size_t last = s.find_last_not_of('"');
  s = s.substr(first, last - first + 1);
}

bool clear_flag(bool& flag) {
  if (!flag) return false;
  flag = false;
  return true;
}

}  // namespace

bool migrate_settings(TovraSettings& s) {
  bool changed = false;
  std::uint32_t& schema = s.settings_schema_version;
  std::uint32_t& honesty = s.settings_honesty_version;

  // Older versions could leave fragmentation, noise and (in the oldest
  // records) LAN sharing on without the user having chosen them.
  if (schema == 0 || honesty == 0) {
    s.allow_lan = false;
    s.tls_fragment_enabled = false;
    s.noises_enabled = false;
    honesty = kHonestyVersion;
    if (schema < kSchemaVersion) schema = 2;
    changed = true;
  } else if (schema < 2 || honesty < 2) {
    s.tls_fragment_enabled = false;
    s.noises_enabled = false;
    honesty = kHonestyVersion;
    if (schema < kSchemaVersion) schema = 2;
    changed = true;
  }

  // Schema 3 retired TCP as the default ping method; a choice made after the
  // upgrade stays.
  if (schema < kSchemaVersion) {
    if (text::iequals_ascii(text::trim(s.ping_method), text_of(PingMethod::tcp))) s.ping_method = text_of(PingMethod::http_get);
    schema = kSchemaVersion;
    changed = true;
  }

  // A LAN password saved before the floor (or before it counted the blanks
  // at the ends and repeats) leaves sharing off: it would open to the
  // network with a guessable password, and every save would be refused.
  if (s.allow_lan && !is_long_enough_lan_password(s.socks_password)) {
    s.allow_lan = false;
    changed = true;
  }

  changed |= clear_flag(s.allow_hotspot_clients);
  changed |= clear_flag(s.lan_proxy);
  changed |= clear_flag(s.kill_switch);

  // A blank profile was no provider's: its provider routing goes too.
  if (is_blank(s.routing_profile)) {
    s.provider_route = false;
    s.bypass_lan = false;
  }
  const TovraSettings defaults = default_settings();
  for (std::size_t index = 0; index < kSettingRows.size(); ++index) {
    if (!kSettingRows[index].has(setting_role::blank_to_default)) continue;
    std::string& text = *text_setting(s, index);
    if (!is_blank(text)) continue;
    text = *text_setting(defaults, index);
    changed = true;
  }
  return changed;
}

void normalize_settings(TovraSettings& s) {
  migrate_settings(s);

  // Choices are trimmed and lower-cased, other texts trimmed, unless kept as
  // typed.
  for (std::size_t index = 0; index < kSettingRows.size(); ++index) {
    const SettingRow& row = kSettingRows[index];
    std::string* text = text_setting(s, index);
    if (text == nullptr || row.has(setting_role::as_typed)) continue;
    if (row.has_choices()) {
      trim_lower_in_place(*text);
    } else {
      trim_in_place(*text);
    }
  }

  for (AppRule& rule : s.app_rules) {
    trim_in_place(rule.name);
    trim_in_place(rule.path);
    strip_double_quotes(rule.path);
    // Trimmed again so the path that validates is the path that is matched.
    trim_in_place(rule.path);
    trim_lower_in_place(rule.mode);
  }

  const TovraSettings defaults = default_settings();
  for (std::size_t index = 0; index < kSettingRows.size(); ++index) {
    const SettingRange& range = kSettingRows[index].range;
    if (range.form != SettingRange::Form::span) continue;
    std::string& text = *text_setting(s, index);
    if (!validate_number_range(text, range.text, range.minimum, range.maximum)) text = *text_setting(defaults, index);
  }

  // Sharing without its credentials stops (a password too short to stand
  // guessing has stopped it in the migration).
  if (s.allow_lan && (!s.socks_auth_required || s.socks_username.empty() || s.socks_password.empty())) {
    s.allow_lan = false;
  }
}

}  // namespace tovra::state
