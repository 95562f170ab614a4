#pragma once
// A JSON value kept as its compact text (to_compact: keys in byte order, so
// one value has one text) and parsed where a reader needs the tree. A long
// list of values costs its texts rather than its trees, and the texts go
// into compact output as they stand.

#include <concepts>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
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
  // How many trees parse() has made in this process, and from how many
  // bytes of text: benchmarks read it around the work they measure.
  struct ParseTally {
    std::uint64_t trees = 0;
    std::uint64_t bytes = 0;
  };
  static ParseTally parse_tally();
  // The top-level member `key` of an object, read without building the
  // rest (a reader of one key of many values); nullopt when absent or not
  // an object.
  std::optional<Value> member(std::string_view key) const;
  // That member's compact text as it stands in this one, unread.
  std::optional<std::string_view> member_text(std::string_view key) const;
  // Whether that member is there, without reading it.
  bool contains(std::string_view key) const;
  // An object of only the top-level members `keys` names, the rest stepped
  // over unread (a reader of a few keys); null when this is no object.
  Value pick(std::initializer_list<std::string_view> keys) const;
  // Appends the compact text of this value less the top-level members
  // `keys` names (a value that is no object: its text), without a tree.
  void write_without(std::string& out, std::initializer_list<std::string_view> keys) const;

  bool operator==(const CompactValue& other) const { return text_ == other.text_; }
  // Equal to `value` when `value` has this text.
  bool operator==(const Value& value) const { return text() == to_compact(value); }

 private:
  void assign(const Value& value);
  // Finds `key` among the top-level members; reads its value into `out`
  // when given.
  bool find_member(std::string_view key, Value* out) const;

  std::string text_;  // empty for null
};

// The text, for test failures.
std::ostream& operator<<(std::ostream& out, const CompactValue& value);

}  // namespace tovra::json
