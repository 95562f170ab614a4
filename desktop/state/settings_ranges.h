#pragma once
// The settings whose text holds a number or a "low-high" range, with the
// bounds that validation enforces and that normalisation resets to the
// default when a stored value breaks them. One table for both, so the two
// can never disagree.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/state/settings.h"

namespace tovra::state {

struct SettingsTextRange {
  std::string TovraSettings::*field;
  std::string_view label;  // as the validation message names it
  std::uint64_t minimum;
  std::uint64_t maximum;
};

inline constexpr std::array kSettingsTextRanges = {
    SettingsTextRange{&TovraSettings::fragment_length, "fragment length", 1, 1500},
    SettingsTextRange{&TovraSettings::fragment_interval, "fragment interval", 0, 60000},
    SettingsTextRange{&TovraSettings::noise_packet, "noise packet size", 1, 65535},
    SettingsTextRange{&TovraSettings::noise_delay, "noise delay", 0, 60000},
};

}  // namespace tovra::state
