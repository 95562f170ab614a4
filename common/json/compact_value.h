#pragma once
// A JSON value kept as its compact text (to_compact: keys in byte order, so
// one value has one text) and parsed where a reader needs the tree. A long
// list of values costs its texts rather than its trees, and the texts go
// into compact output as they stand.

#include <concepts>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::json {

class CompactValue {
 public:
  // Null.
  CompactValue() = default;
  CompactValue(std::nullptr_t) {}
  CompactValue(const Value& value) { assign(value); }
  // Anything a Value is made from: an Object, an Array, a string, ...
  template <class T>
    requires(std::constructible_from<Value, T &&> && !std::same_as<std::remove_cvref_t<T>, Value> &&
             !std::same_as<std::remove_cvref_t<T>, CompactValue>)
  CompactValue(T&& value) {
    assign(Value(std::forward<T>(value)));
  }

  // A JSON text of any layout, normalised to its compact text.
  static Result<CompactValue> from_text(std::string_view text);

  bool is_null() const { return text_.empty(); }
  // A compact object's text, and only it, starts with a brace.
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  // The compact text; "null" when null.
  std::string_view text() const { return is_null() ? std::string_view("null") : std::string_view(text_); }
  // The tree. Parsed from a text this type wrote, so it cannot fail.
  Value parse() const;

  bool operator==(const CompactValue&) const = default;
  // Equal to `value` when `value` has this text.
  bool operator==(const Value& value) const { return text() == to_compact(value); }

 private:
  void assign(const Value& value);

  std::string text_;  // empty for null
};

// The text, for test failures.
std::ostream& operator<<(std::ostream& out, const CompactValue& value);

}  // namespace tovra::json
