#pragma once
// The rows of a library's table of texts (its texts.inc) and the texts made
// from them. A row is a fixed text or a pattern: "{name}" marks where a
// value goes in, and the values come in the order of the names' first
// appearance. A row also says whether the text can reach the window (user)
// or only ever goes to the log (log); the build exports every row, and the
// interface's tests hold each user row against its translations.
//
// A library's header includes its texts.inc twice: once with
// TOVRA_TEXT_CONSTANT / TOVRA_TEXT_FUNCTION (its constants kFoo and its
// functions foo(...)), once with TOVRA_TEXT_ROW (its array of rows).
//
// A text worded for each OS (TOVRA_TEXT_OS / TOVRA_PATTERN_OS: its Windows
// form, then its Linux form) is this build's form as a constant or function,
// and both forms as rows ("kFoo@windows", "kFoo@linux"), so every build's
// export holds what each OS can show.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tovra::text {

enum class Reach { user, log };

struct Row {
  std::string_view id;
  Reach reach;
  std::string_view pattern;
};

// Whether `pattern` holds a "{name}" at `at`; its end in `end`.
constexpr bool placeholder_at(std::string_view pattern, std::size_t at, std::size_t& end) {
  if (pattern[at] != '{') return false;
  std::size_t i = at + 1;
  while (i < pattern.size() && ((pattern[i] >= 'a' && pattern[i] <= 'z') || pattern[i] == '_')) ++i;
  if (i == at + 1 || i >= pattern.size() || pattern[i] != '}') return false;
  end = i + 1;
  return true;
}

// The number of distinct names in `pattern`.
constexpr std::size_t placeholder_count(std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::size_t end = 0;
    if (!placeholder_at(pattern, i, end)) continue;
    const std::string_view name = pattern.substr(i, end - i);
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      std::size_t other_end = 0;
      if (placeholder_at(pattern, j, other_end) && pattern.substr(j, other_end - j) == name) seen = true;
    }
    if (!seen) ++count;
    i = end - 1;
  }
  return count;
}

// `pattern` with each name replaced by its value (the n-th distinct name by
// values[n]). A value is put in as it is, even one that holds "{...}".
inline std::string fill_pattern(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::string_view names[16];
  std::size_t named = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::size_t end = 0;
    if (!placeholder_at(pattern, i, end)) {
      out += pattern[i];
      continue;
    }
    const std::string_view name = pattern.substr(i, end - i);
    std::size_t index = 0;
    while (index < named && names[index] != name) ++index;
    if (index == named && named < std::size(names)) names[named++] = name;
    if (index < values.size()) out += *(values.begin() + index);
    i = end - 1;
  }
  return out;
}

// A value as text: a text as it is, a number in decimal.
inline std::string_view value_text(std::string_view value) { return value; }
inline std::string_view value_text(const std::string& value) { return value; }
inline std::string_view value_text(const char* value) { return value; }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
std::string value_text(N value) {
  return std::to_string(value);
}

template <class... V>
std::string fill(std::string_view pattern, const V&... values) {
  // Numbers become text first; texts are passed on as they are.
  const auto as_view = [](const auto& text) -> std::string_view { return text; };
  const auto held = std::make_tuple(value_text(values)...);
  return std::apply([&](const auto&... texts) { return fill_pattern(pattern, {as_view(texts)...}); }, held);
}

}  // namespace tovra::text

#define TOVRA_TEXT_CONSTANT(ID, REACH, TEXT) inline constexpr std::string_view ID = TEXT;
#define TOVRA_TEXT_FUNCTION(ID, REACH, PATTERN)                                                   \
  template <class... V>                                                                          \
  std::string ID(const V&... values) {                                                           \
    static_assert(sizeof...(V) == ::tovra::text::placeholder_count(PATTERN), "one value a name"); \
    return ::tovra::text::fill(PATTERN, values...);                                              \
  }
#define TOVRA_TEXT_ROW(ID, REACH, TEXT) ::tovra::text::Row{#ID, ::tovra::text::Reach::REACH, TEXT},

#ifdef _WIN32
#define TOVRA_TEXT_THIS_OS(WINDOWS, LINUX) WINDOWS
#else
#define TOVRA_TEXT_THIS_OS(WINDOWS, LINUX) LINUX
#endif
#define TOVRA_TEXT_CONSTANT_OS(ID, REACH, WINDOWS, LINUX) TOVRA_TEXT_CONSTANT(ID, REACH, TOVRA_TEXT_THIS_OS(WINDOWS, LINUX))
#define TOVRA_TEXT_FUNCTION_OS(ID, REACH, WINDOWS, LINUX)                                           \
  static_assert(::tovra::text::placeholder_count(WINDOWS) == ::tovra::text::placeholder_count(LINUX), \
                "both forms take the same values");                                                 \
  TOVRA_TEXT_FUNCTION(ID, REACH, TOVRA_TEXT_THIS_OS(WINDOWS, LINUX))
#define TOVRA_TEXT_ROW_OS(ID, REACH, WINDOWS, LINUX)                   \
  ::tovra::text::Row{#ID "@windows", ::tovra::text::Reach::REACH, WINDOWS}, \
      ::tovra::text::Row{#ID "@linux", ::tovra::text::Reach::REACH, LINUX},
