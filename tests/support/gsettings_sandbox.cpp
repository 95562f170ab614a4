/*
 * Points GIO at a keyfile store in a temporary folder and handles the proxy settings there by two
 * routes. set and reset_all go through GSettings, so the schemas apply; keyfile_user_values and
 * write_keyfile_user_values work on a keyfile directly with GKeyFile, which also serves another
 * process's store. split, schema_of and group_of turn a dotted key into the names each route
 * needs. The define must come before gsettingsbackend.h, which stops the build without it.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "tests/support/gsettings_sandbox.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tovra::test {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kChildren[] = {"", "http", "https", "ftp", "socks"};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "GSettingsSandbox: %s\n", why.c_str());
  std::abort();
}

struct KeyPath {
  std::string child;  // empty for the schema itself
  std::string name;
};

// Cuts at the first dot: "http.host" gives child "http" and name "host", while "mode" gives an
// empty child, meaning the root schema.
KeyPath split(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {"", std::string(key)};
  return {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

std::string schema_of(const std::string& child) { return child.empty() ? kSchema : std::string(kSchema) + "." + child; }
// The keyfile store names a group after the settings path without its outer slashes, so "http"
// maps to "system/proxy/http".
std::string group_of(const std::string& child) { return child.empty() ? "system/proxy" : "system/proxy/" + child; }

// Returns a reference the caller must unref; a missing schema ends the process here, so callers
// need no null check.
GSettingsSchema* installed_schema(const std::string& child) {
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(g_settings_schema_source_get_default(), schema_of(child).c_str(), TRUE);
  if (!schema) die("schema " + schema_of(child) + " is not installed (gsettings-desktop-schemas)");
  return schema;
}

}  // namespace

GSettingsSandbox& GSettingsSandbox::instance() {
  static GSettingsSandbox sandbox;
  return sandbox;
}

GSettingsSandbox::GSettingsSandbox() {
  std::random_device rd;
  config_home_ = std::filesystem::temp_directory_path() / ("tovra-gsettings-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(config_home_);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
  // Asking for the default backend makes GIO choose now, after both variables are set. The type
  // check below catches a choice made earlier in the process, when the variables came too late.
  GSettingsBackend* store = g_settings_backend_get_default();
  const std::string type = G_OBJECT_TYPE_NAME(store);
  g_object_unref(store);
  if (type != "GKeyfileSettingsBackend") die("GIO already uses the " + type + " store in this process");
}

GSettingsSandbox::~GSettingsSandbox() {
  std::error_code ec;
  std::filesystem::remove_all(config_home_, ec);
}

void GSettingsSandbox::set(std::string_view key, std::string_view value) {
  const KeyPath path = split(key);
  GSettingsSchema* schema = installed_schema(path.child);
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, path.name.c_str());
  GError* error = nullptr;
  // Parses against the key's own type, so "3128" takes the integer type the schema asks for, and
  // text that does not fit it ends in die.
  GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(schema_key), std::string(value).c_str(),
                                     nullptr, nullptr, &error);
  g_settings_schema_key_unref(schema_key);
  if (!parsed) die(std::string(key) + "=" + std::string(value) + ": " + error->message);
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  const bool written = g_settings_set_value(settings, path.name.c_str(), parsed);
  // Waits for pending writes, so that a read of the keyfile afterwards finds the value.
  g_settings_sync();
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  if (!written) die("cannot write " + std::string(key));
}

void GSettingsSandbox::reset_all() {
  for (const char* child : kChildren) {
    GSettingsSchema* schema = installed_schema(child);
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key != nullptr; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_object_unref(settings);
    g_settings_schema_unref(schema);
  }
  g_settings_sync();
}

std::map<std::string, std::string> GSettingsSandbox::keyfile_user_values(const std::filesystem::path& keyfile) {
  std::map<std::string, std::string> values;
  GKeyFile* file = g_key_file_new();
  // A file that is missing or does not parse yields an empty map, the same as a store with nothing
  // set.
  if (g_key_file_load_from_file(file, keyfile.c_str(), G_KEY_FILE_NONE, nullptr)) {
    for (const char* child : kChildren) {
      const std::string group = group_of(child);
      gchar** keys = g_key_file_get_keys(file, group.c_str(), nullptr, nullptr);
      // keys is null when the group is absent, as for a child with nothing set; g_strfreev accepts
      // null too.
      for (gchar** key = keys; keys && *key != nullptr; ++key) {
        gchar* text = g_key_file_get_value(file, group.c_str(), *key, nullptr);
        values[(*child ? std::string(child) + "." : std::string()) + *key] = text ? text : "";
        g_free(text);
      }
      g_strfreev(keys);
    }
  }
  g_key_file_free(file);
  return values;
}

void GSettingsSandbox::write_keyfile_user_values(const std::filesystem::path& keyfile,
                                                 const std::map<std::string, std::string>& values) {
  // Starts from an empty key file, so saving replaces whatever the file held before.
  GKeyFile* file = g_key_file_new();
  for (const auto& [key, value] : values) {
    const KeyPath path = split(key);
    g_key_file_set_value(file, group_of(path.child).c_str(), path.name.c_str(), value.c_str());
  }
  std::filesystem::create_directories(keyfile.parent_path());
  GError* error = nullptr;
  const bool saved = g_key_file_save_to_file(file, keyfile.c_str(), &error);
  g_key_file_free(file);
  if (!saved) die(keyfile.string() + ": " + error->message);
}

std::string GSettingsSandbox::value(std::string_view key) const {
  const auto user = user_values();
  // A value the user set is returned as the keyfile's raw text; a key absent there falls back to
  // the schema's default, printed without type annotations.
  if (auto it = user.find(std::string(key)); it != user.end()) return it->second;
  const KeyPath path = split(key);
  GSettingsSchema* schema = installed_schema(path.child);
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, path.name.c_str());
  GVariant* fallback = g_settings_schema_key_get_default_value(schema_key);
  gchar* text = g_variant_print(fallback, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(fallback);
  g_settings_schema_key_unref(schema_key);
  g_settings_schema_unref(schema);
  return out;
}

}  // namespace tovra::test
