#pragma once
// The desktop's settings for tests: GIO's keyfile store in a temporary
// folder (GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME), with the installed
// schemas, for this whole process and the programs it starts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::test {

class GSettingsSandbox {
 public:
  // Sets the environment at the first call, which must come before anything
  // in the process uses GSettings (GIO picks its store once).
  static GSettingsSandbox& instance();

  const std::filesystem::path& config_home() const { return config_home_; }
  std::filesystem::path keyfile() const { return config_home_ / "glib-2.0" / "settings" / "keyfile"; }

  // Keys of org.gnome.system.proxy by path: "mode", "http.host", ...; values
  // in GVariant text ("'manual'", "3128", "['a', 'b']"). Written through the
  // process's own store, the one the program under test uses.
  void set(std::string_view key, std::string_view value);
  // Every key of the schema and its children back to not set.
  void reset_all();

  // Read from the file as it is now (so what another process wrote shows):
  // every key the user has set, by path, in GVariant text.
  std::map<std::string, std::string> user_values() const { return keyfile_user_values(keyfile()); }
  // The same of the store of a program started with another XDG_CONFIG_HOME.
  static std::map<std::string, std::string> keyfile_user_values(const std::filesystem::path& keyfile);
  // Writes `values` into such a store as its only ones, unchecked.
  static void write_keyfile_user_values(const std::filesystem::path& keyfile,
                                        const std::map<std::string, std::string>& values);
  // The value in effect, the default where the user set none.
  std::string value(std::string_view key) const;

  GSettingsSandbox(const GSettingsSandbox&) = delete;
  GSettingsSandbox& operator=(const GSettingsSandbox&) = delete;

 private:
  GSettingsSandbox();
  ~GSettingsSandbox();

  std::filesystem::path config_home_;
};

}  // namespace tovra::test
