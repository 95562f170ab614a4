#include "desktop/coreconfig/rule_sets.h"

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "common/text/path_text.h"

namespace tovra::coreconfig {
namespace {

constexpr std::string_view kGeositeBase = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/";
constexpr std::string_view kGeoipBase = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/";

constexpr std::size_t kMaxProviderRuleSets = 64;
constexpr std::size_t kMaxInlineTagBytes = 64;
constexpr std::size_t kMaxInlineRules = 4096;
constexpr std::size_t kMaxInlineRulesText = 1048576;

// The full path of "<tag>.srs" when the folder holds it as a non-directory.
std::optional<std::string> local_rule_set_path(std::string_view tag, const RuleSetFolder& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  std::string file_name(tag);
  file_name += ".srs";
  const std::filesystem::path path = *folder / std::filesystem::path(file_name);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  auto text = text::path_text(path);
  if (!text) return std::nullopt;
  return *text;
}

bool is_inline_tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_valid_inline_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > kMaxInlineTagBytes) return false;
  for (char c : tag) {
    if (!is_inline_tag_byte(c)) return false;
  }
  return true;
}

}  // namespace

json::Value make_rule_set_entry(std::string_view tag, std::string_view url, const RuleSetFolder& folder) {
  // Keys in their stored (byte) order, so that each one is appended.
  json::Object entry;
  entry.reserve(5);
  if (auto path = local_rule_set_path(tag, folder)) {
    entry.set("format", "binary");
    entry.set("path", json::Value(std::move(*path)));
    entry.set("tag", json::Value(tag));
    entry.set("type", "local");
  } else {
    entry.set("download_detour", "direct");
    entry.set("format", "binary");
    entry.set("tag", json::Value(tag));
    entry.set("type", "remote");
    entry.set("url", json::Value(url));
  }
  return entry;
}

RuleSetFolder find_bundled_rule_set_folder(const std::optional<std::filesystem::path>& resource_dir,
                                           const std::optional<std::filesystem::path>& core_dir,
                                           const std::optional<std::filesystem::path>& executable_dir) {
  std::vector<std::filesystem::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "core" / "rulesets");
  if (core_dir) candidates.push_back(*core_dir / "rulesets");
  if (executable_dir) candidates.push_back(*executable_dir / "core" / "rulesets");
  for (const std::filesystem::path& folder : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  return std::nullopt;
}

std::string geosite_rule_set_url(std::string_view tag) {
  std::string url(kGeositeBase);
  url += tag;
  url += ".srs";
  return url;
}

std::string geoip_rule_set_url(std::string_view tag) {
  std::string url(kGeoipBase);
  url += tag;
  url += ".srs";
  return url;
}

json::Array convert_provider_rule_sets(const json::Value& provider_rule_set) {
  json::Array out;
  if (!provider_rule_set.is_array()) return out;
  const json::Array& elements = provider_rule_set.as_array();
  // Only the first 64 count, accepted or not.
  const std::size_t limit = elements.size() < kMaxProviderRuleSets ? elements.size() : kMaxProviderRuleSets;
  for (std::size_t i = 0; i < limit; ++i) {
    if (auto entry = convert_rule_set_entry(elements[i])) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<json::Value> convert_rule_set_entry(const json::Value& element) {
  const std::string* type = element.get_string("type");
  if (!type || *type != "inline") return std::nullopt;
  const std::string* tag = element.get_string("tag");
  if (!tag || !is_valid_inline_tag(*tag)) return std::nullopt;
  const json::Value* rules = element.get("rules");
  if (!rules || !rules->is_array()) return std::nullopt;
  const json::Array& list = rules->as_array();
  if (list.empty() || list.size() > kMaxInlineRules) return std::nullopt;
  for (const json::Value& rule : list) {
    if (!rule.is_object()) return std::nullopt;
  }
  if (json::to_compact(*rules).size() > kMaxInlineRulesText) return std::nullopt;
  json::Object entry;
  entry.set("type", "inline");
  entry.set("tag", json::Value(*tag));
  entry.set("rules", *rules);
  return json::Value(std::move(entry));
}

}  // namespace tovra::coreconfig
