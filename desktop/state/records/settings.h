#pragma once
// TovraSettings: every user setting of the desktop program, with its four
// external forms (settings.json, the snapshot's compact form, the generic
// value of a backup, the save_settings argument).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/app_rule.h"
#include "desktop/state/records/protected_value.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings_table.h"

namespace tovra::state {

// The record's members come from the settings table, in its key order, each
// with the table's default; a secret has a second member, kept_<key>.
#define TOVRA_SETTING_TYPE_U32 std::uint32_t
#define TOVRA_SETTING_TYPE_U16 std::uint16_t
#define TOVRA_SETTING_TYPE_U64 std::uint64_t
#define TOVRA_SETTING_TYPE_I64 std::int64_t
#define TOVRA_SETTING_TYPE_Bool bool
#define TOVRA_SETTING_TYPE_OptBool std::optional<bool>
#define TOVRA_SETTING_TYPE_Text std::string
#define TOVRA_SETTING_TYPE_Secret std::string
#define TOVRA_SETTING_TYPE_Rules std::vector<AppRule>
#define TOVRA_SETTING_TYPE_Values std::vector<json::Value>

// TOVRA_IF_SECRET_<kind>(text...): the text for a Secret, nothing otherwise.
#define TOVRA_IF_SECRET_U32(...)
#define TOVRA_IF_SECRET_U16(...)
#define TOVRA_IF_SECRET_U64(...)
#define TOVRA_IF_SECRET_I64(...)
#define TOVRA_IF_SECRET_Bool(...)
#define TOVRA_IF_SECRET_OptBool(...)
#define TOVRA_IF_SECRET_Text(...)
#define TOVRA_IF_SECRET_Secret(...) __VA_ARGS__
#define TOVRA_IF_SECRET_Rules(...)
#define TOVRA_IF_SECRET_Values(...)

// The choices column as its table (kNoChoices for none).
struct NoChoices {};
inline constexpr NoChoices kNoChoices{};
#define TOVRA_SETTING_TABLE_none kNoChoices
#define TOVRA_SETTING_TABLE_choices(table, ...) table

// A text's default: the text itself, or, for a choice setting, the stored
// text of its enum value, which must be one of the row's own choices.
inline std::string setting_default_text(const char* text, NoChoices) { return text; }
template <class E, std::size_t N>
std::string setting_default_text(E value, const SettingChoices<E, N>& choices) {
  return std::string(choices.text(value));
}
#define TOVRA_SETTING_DEFAULT_U32(def, table) def
#define TOVRA_SETTING_DEFAULT_U16(def, table) def
#define TOVRA_SETTING_DEFAULT_U64(def, table) def
#define TOVRA_SETTING_DEFAULT_I64(def, table) def
#define TOVRA_SETTING_DEFAULT_Bool(def, table) def
#define TOVRA_SETTING_DEFAULT_OptBool(def, table) def
#define TOVRA_SETTING_DEFAULT_Text(def, table) setting_default_text(def, table)
#define TOVRA_SETTING_DEFAULT_Secret(def, table) setting_default_text(def, table)
#define TOVRA_SETTING_DEFAULT_Rules(def, table) def
#define TOVRA_SETTING_DEFAULT_Values(def, table) def

#define TOVRA_SETTING_MEMBER(kind, name, def, choices, range, roles) \
  TOVRA_SETTING_TYPE_##kind name = TOVRA_SETTING_DEFAULT_##kind(def, TOVRA_SETTING_TABLE_##choices);
#define TOVRA_SETTING_KEPT_MEMBER(kind, name, def, choices, range, roles) \
  TOVRA_IF_SECRET_##kind(std::optional<KeptProtectedValue> kept_##name;)

struct TovraSettings {
  TOVRA_SETTINGS_TABLE(TOVRA_SETTING_MEMBER)

  // Not keys: protected file values that could not be unprotected, kept for
  // the next write of settings.json.
  TOVRA_SETTINGS_TABLE(TOVRA_SETTING_KEPT_MEMBER)

  bool operator==(const TovraSettings&) const = default;
};
#undef TOVRA_SETTING_MEMBER
#undef TOVRA_SETTING_KEPT_MEMBER

TovraSettings default_settings();

// The interface cannot show a protected secret that was kept as stored and
// sends it back empty: such a field of `received` keeps `live`'s stored
// value, so saving another setting does not erase it. A secret the user
// typed replaces it.
void carry_kept_secrets(const TovraSettings& live, TovraSettings& received);

// settings.json content -> record. Protected values are unprotected; a value
// that cannot be unprotected leaves the field empty and is kept (see above).
Result<TovraSettings> parse_settings_json(std::string_view text);
// An already parsed value (backup member, save_settings argument).
Result<TovraSettings> read_settings_value(const json::Value& value);
// The text of settings.json, with subscription_url and socks_password
// protected. Fails when protection fails: a secret is never written plain.
Result<std::string> serialize_settings(const TovraSettings& settings);
// The compact form of the snapshot (plain secrets).
void write_settings_compact(std::string& out, const TovraSettings& settings);
// The generic value of a backup document (plain secrets).
json::Value settings_to_value(const TovraSettings& settings);
// The backup's form: plain secrets, but a secret kept as stored goes out in
// its stored (protected) form, so that a restore keeps it instead of
// replacing it with an empty value.
json::Value settings_backup_value(const TovraSettings& settings);
// The other side of settings_backup_value, after read_settings_value: a
// secret in its protected form is unprotected, or kept as stored when it
// cannot be.
void read_backup_secrets(TovraSettings& settings);
// The secrets kept as stored, each with its key, in key order of the record.
std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept_secrets(const TovraSettings& settings);

// Calls f(field) with the setting at `index` of kSettingRows, the field as
// its own type (const when `settings` is).
template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, TovraSettings>
decltype(auto) visit_setting(S& settings, std::size_t index, F&& f) {
  std::size_t k = 0;
#define TOVRA_VISIT_SETTING(kind, name, def, choices, range, roles) \
  if (index == k++) return f(settings.name);
  TOVRA_SETTINGS_TABLE(TOVRA_VISIT_SETTING)
#undef TOVRA_VISIT_SETTING
  std::unreachable();
}

// The text field at `index`, or null for a setting of another kind.
template <class S>
  requires std::same_as<std::remove_const_t<S>, TovraSettings>
auto* text_setting(S& settings, std::size_t index) {
  using Text = std::conditional_t<std::is_const_v<S>, const std::string, std::string>;
  return visit_setting(settings, index, [](auto& field) -> Text* {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
      return &field;
    } else {
      return nullptr;
    }
  });
}

// Whether the two records hold the same value of the setting at `index`.
bool same_setting(const TovraSettings& a, const TovraSettings& b, std::size_t index);

// The enum reader of each choice setting, named as its key (none for a text
// that is no choice): `routing_profile(s) == RoutingProfile::global`.
#define TOVRA_SETTING_CAT(a, b) TOVRA_SETTING_CAT_I(a, b)
#define TOVRA_SETTING_CAT_I(a, b) a##b
#define TOVRA_SETTING_HAS_none 0
#define TOVRA_SETTING_HAS_choices(...) 1
#define TOVRA_SETTING_READER_0(name, table)
#define TOVRA_SETTING_READER_1(name, table) \
  inline std::optional<decltype(table)::Value> name(const TovraSettings& s) { return table.parse(s.name); }
#define TOVRA_SETTING_READER(kind, name, def, choices, range, roles)              \
  TOVRA_SETTING_CAT(TOVRA_SETTING_READER_, TOVRA_SETTING_HAS_##choices)(name, \
                                                                        TOVRA_SETTING_TABLE_##choices)
TOVRA_SETTINGS_TABLE(TOVRA_SETTING_READER)
#undef TOVRA_SETTING_READER
#undef TOVRA_SETTING_READER_0
#undef TOVRA_SETTING_READER_1
#undef TOVRA_SETTING_HAS_none
#undef TOVRA_SETTING_HAS_choices
#undef TOVRA_SETTING_CAT
#undef TOVRA_SETTING_CAT_I

// Whether the settings ask for TUN mode (exactly "tun").
inline bool is_tun_mode(const TovraSettings& s) { return connection_mode(s) == ConnectionMode::tun; }
// Whether the routing profile is one of the provider's ("provider" or
// "provider_custom"); whether provider routing is on is another question
// (is_provider_routing_active).
inline bool is_provider_profile(const TovraSettings& s) {
  const std::optional<RoutingProfile> profile = routing_profile(s);
  return profile == RoutingProfile::provider || profile == RoutingProfile::provider_custom;
}

}  // namespace tovra::state
