#pragma once
// The data files an Xray configuration reads from Xray's asset folder: the
// community lists geosite.dat and geoip.dat, which the "geosite:" and
// "geoip:" entries of its routing rules name, and the file of each "ext:"
// entry. Xray reads them while it loads the configuration, so a missing one
// fails its check and its start.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tovra::coreconfig {

inline constexpr std::string_view kXrayGeoSiteFile = "geosite.dat";
inline constexpr std::string_view kXrayGeoIpFile = "geoip.dat";

// The files the routing rules of `config` read, sorted, each once. Member
// names are matched as Xray's decoder matches them (any letter case); an
// entry's prefix is matched exactly, as Xray does.
std::vector<std::string> xray_asset_files(const json::Value& config);

// In place, in every rule of an Xray "rules" array: each "geoip:private"
// entry of an address list ("ip", "source", "sourceIP", "localIP"; the code
// in any letter case) becomes the private and reserved ranges it stands for,
// so that a configuration needing no other list needs no file. A list
// written as one comma-separated text becomes an array. "geoip:!private"
// stays: its negation needs the file.
void write_out_private_ranges(json::Value& rules);

}  // namespace tovra::coreconfig
