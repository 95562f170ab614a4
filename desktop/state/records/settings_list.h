#pragma once
// The settings table as JSON, for the interface's unit tests, which compare
// the settings page's rows and types with it: per setting its key, kind,
// default (as the default record's generic value holds it), choices, range
// and roles, in key order.

#include <string>

namespace tovra::state {

// {"settings":[{"key":..,"kind":..,"default":..,["choices":[..],]["range":{"min":..,"max":..,"message":..},]
// "roles":[..]}, ...]}, one setting a line. Kinds: "u32", "u16", "u64", "i64", "bool", "opt_bool", "text",
// "rules", "values"; a secret is a text with the role "secret". A range of a text is the "low-high" rule, its
// message the one for a pair out of bounds.
std::string settings_list_json();

}  // namespace tovra::state
