#include "desktop/http/header_map.h"

#include "common/text/text.h"

namespace tovra::http {

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (text::iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (text::iequals_ascii(n, name)) out.emplace_back(v);
  return out;
}

}  // namespace tovra::http
