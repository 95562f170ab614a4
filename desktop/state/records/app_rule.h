#pragma once
// A per-application rule of the settings: which program (name and path)
// goes which way (mode), and where the rule came from.

#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::state {

struct AppRule {
  std::string name;
  std::string path;
  std::string mode;
  std::optional<std::string> source;

  bool operator==(const AppRule&) const = default;
};

Result<std::vector<AppRule>> read_app_rules_value(const json::Value& value);
json::Value app_rules_to_json_value(const std::vector<AppRule>& rules);

}  // namespace tovra::state
