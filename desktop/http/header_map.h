#pragma once
// The header fields of one HTTP response: every field in the order received,
// names compared without regard to case, repeated names keeping all values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::http {

class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Continues the last field's value (an obsolete folded line).
  void continue_last(std::string_view more) {
    if (fields_.empty()) return;
    fields_.back().second += ' ';
    fields_.back().second += more;
  }
  // The first value of `name`, as received (bytes, trimmed of blanks).
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tovra::http
