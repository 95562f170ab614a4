#pragma once
// What the desktop program and the tunnel helper (tovra-awg-service) say to
// each other: one command word and a configuration path as the arguments,
// the exit code as the answer (and "status"'s lines below), and the rule by which a configuration
// file's name names its tunnel (and so its service and its interface). Both
// sides include this header, so neither can drift from the other.

#include <array>
#include <optional>
#include <string_view>

namespace tovra::awg {

enum class HelperVerb { version, validate, install, stop, status, tunnel_service };

// The words as they are passed; the helper takes them in any case.
constexpr std::string_view verb_word(HelperVerb verb) {
  switch (verb) {
    case HelperVerb::version: return "version";
    case HelperVerb::validate: return "validate";
    case HelperVerb::install: return "install";
    case HelperVerb::stop: return "stop";
    case HelperVerb::status: return "status";
    case HelperVerb::tunnel_service: return "/tunnelservice";
  }
  return "";
}

// The verb of a lower-case word that takes a configuration path ("version"
// takes none, so it is not one of them).
constexpr std::optional<HelperVerb> verb_with_path(std::string_view lower_word) {
  for (const HelperVerb verb :
       {HelperVerb::validate, HelperVerb::install, HelperVerb::stop, HelperVerb::status, HelperVerb::tunnel_service}) {
    if (lower_word == verb_word(verb)) return verb;
  }
  return std::nullopt;
}

// The line "status" adds after "running" when the tunnel's engine reports
// its latest handshake: this key, "=", Unix seconds (0: none yet).
inline constexpr std::string_view kHandshakeKey = "last_handshake_time_sec";

// The exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // recognised, and it failed
inline constexpr int kExitUsage = 64;     // wrong arguments or an unknown word
inline constexpr int kExitBuildCheck = 70;  // the helper carries the wrong components

// A tunnel name: 1 to 32 of A-Z a-z 0-9 _ = + . -, and not a reserved
// Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any case).
constexpr bool is_valid_tunnel_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '=' || c == '+' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  const auto same = [&](std::string_view word) {
    if (word.size() != name.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (upper(name[i]) != word[i]) return false;
    }
    return true;
  };
  for (const std::string_view reserved : {"CON", "PRN", "AUX", "NUL"}) {
    if (same(reserved)) return false;
  }
  if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') {
    const std::array<char, 3> head{upper(name[0]), upper(name[1]), upper(name[2])};
    if ((head == std::array<char, 3>{'C', 'O', 'M'}) || (head == std::array<char, 3>{'L', 'P', 'T'})) return false;
  }
  return true;
}

// What a configuration path's last element ("/" or "\" separated) holds
// before its ".conf" (or ".conf.dpapi") ending; empty without such an ending
// or without anything before it.
constexpr std::string_view config_file_stem(std::string_view config_path) {
  const std::size_t slash = config_path.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? config_path : config_path.substr(slash + 1);
  for (const std::string_view ending : {std::string_view(".conf.dpapi"), std::string_view(".conf")}) {
    if (file.size() > ending.size() && file.ends_with(ending)) return file.substr(0, file.size() - ending.size());
  }
  return {};
}

// The tunnel a configuration path names, when its stem is a valid name.
constexpr std::optional<std::string_view> tunnel_name_of(std::string_view config_path) {
  const std::string_view stem = config_file_stem(config_path);
  if (!is_valid_tunnel_name(stem)) return std::nullopt;
  return stem;
}

// The service that runs a tunnel: this prefix and the tunnel's name.
inline constexpr std::string_view kServicePrefix = "AmneziaWGTunnel$";

}  // namespace tovra::awg
