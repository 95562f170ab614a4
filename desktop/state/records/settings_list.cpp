/*
 * Builds one JSON text that describes the settings table, by walking kSettingRows in order. Keys,
 * kinds, choices, ranges and roles come from the row itself, while the default is looked up by key
 * in the default record's generic value. The helpers turn a row's enum, flags and range into the
 * words the JSON uses.
 */
#include "desktop/state/records/settings_list.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/object_writer.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {
namespace {

// A kind without a case here falls through to an empty name.
std::string_view kind_name(SettingKind kind) {
  switch (kind) {
    case SettingKind::U32: return "u32";
    case SettingKind::U16: return "u16";
    case SettingKind::U64: return "u64";
    case SettingKind::I64: return "i64";
    case SettingKind::Bool: return "bool";
    case SettingKind::OptBool: return "opt_bool";
    case SettingKind::Text:
    case SettingKind::Secret: return "text";
    case SettingKind::Rules: return "rules";
    case SettingKind::Values: return "values";
  }
  return {};
}

// A role flag missing from this list is silently left out of the output; the order here is the
// order of the names.
constexpr std::pair<std::uint8_t, std::string_view> kRoleNames[] = {
    {setting_role::connection, "connection"},   {setting_role::probe, "probe"},
    {setting_role::page_only, "page_only"},     {setting_role::as_typed, "as_typed"},
    {setting_role::blank_to_default, "blank_to_default"},
};

void write_texts(std::string& out, std::span<const std::string_view> texts) {
  json::write_array(out, texts, -1, [](std::string& o, std::string_view t, int) { json::write_string(o, t); });
}

std::string range_message(const SettingRange& range) {
  // A number's text is already the whole message; a span's is only a label, so fragment_length
  // passes its label with "1" and "1500".
  if (range.form == SettingRange::Form::number) return std::string(range.text);
  return msg::between(range.text, std::to_string(range.minimum), std::to_string(range.maximum));
}

}  // namespace

std::string settings_list_json() {
  const json::Value defaults = settings_to_value(default_settings());
  std::string out = "{\"settings\":[";
  bool first = true;
  for (const SettingRow& row : kSettingRows) {
    out += first ? "\n" : ",\n";
    first = false;
    json::ObjectWriter w(out, -1);
    w.string("key", row.key);
    w.string("kind", kind_name(row.kind));
    // The find result is dereferenced unchecked, so settings_to_value must hold every key of the
    // table.
    w.value("default", *defaults.as_object().find(row.key));
    if (row.has_choices()) {
      write_texts(w.key("choices"), row.choices.texts);
    }
    if (row.range.form != SettingRange::Form::none) {
      json::ObjectWriter r(w.key("range"), -1);
      r.number("min", row.range.minimum);
      r.number("max", row.range.maximum);
      r.string("message", range_message(row.range));
      r.finish();
    }
    std::vector<std::string_view> roles;
    // Secrecy is a kind, not a flag, so it is added by hand: socks_password gives secret,
    // connection, as_typed.
    if (row.kind == SettingKind::Secret) roles.push_back("secret");
    for (const auto& [role, name] : kRoleNames) {
      if (row.has(role)) roles.push_back(name);
    }
    write_texts(w.key("roles"), roles);
    w.finish();
  }
  out += "\n]}\n";
  return out;
}

}  // namespace tovra::state
