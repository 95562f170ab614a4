#include "desktop/state/records/protected_value.h"

#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::state {

Result<std::string> protect_value(std::string_view plain) {
  TOVRA_ASSIGN(std::string blob, platform::protect_for_user(plain));
  return std::string(kProtectedPrefix) + text::base64_encode(blob);
}

Result<UnprotectedValue> unprotect_value(std::string_view stored) {
  if (!stored.starts_with(kProtectedPrefix)) return UnprotectedValue{StoredForm::Plain, std::string(stored)};
  const auto blob = text::base64_decode(stored.substr(kProtectedPrefix.size()));
  // Not our encoding after all: an older file's plain text that happens to
  // begin with the prefix.
  if (!blob) return UnprotectedValue{StoredForm::Plain, std::string(stored)};
  TOVRA_ASSIGN(std::string plain, platform::unprotect_for_user(*blob));
  return UnprotectedValue{StoredForm::Protected, std::move(plain)};
}

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The next protected string of `text` from `from`: where its opening quote
// and its closing one lie. A string of any other character after the prefix
// is an older file's plain text, which counts as text.
std::optional<std::pair<std::size_t, std::size_t>> next_protected(std::string_view text, std::size_t from) {
  const std::string opening = "\"" + std::string(kProtectedPrefix);
  for (std::size_t at = text.find(opening, from); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    std::size_t end = at + opening.size();
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end < text.size() && text[end] == '"' && end > at + opening.size()) return std::pair{at, end};
  }
  return std::nullopt;
}

}  // namespace

bool same_but_for_protected_values(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    const auto in_a = next_protected(a, i);
    const auto in_b = next_protected(b, j);
    if (!in_a || !in_b) return !in_a && !in_b && a.substr(i) == b.substr(j);
    if (a.substr(i, in_a->first - i) != b.substr(j, in_b->first - j)) return false;
    i = in_a->second + 1;
    j = in_b->second + 1;
  }
}

}  // namespace tovra::state
