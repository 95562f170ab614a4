#pragma once
// A JSON value kept as its compact text (to_compact: keys in byte order, so
// one value has one text) and parsed where a reader needs the tree. A long
// list of values costs its texts rather than its trees, and the texts go
// into compact output as they stand. The text is never changed once made,
// so copies share it: a value many records carry (a provider's route) is
// held once, however many carry it.

#include <concepts>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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
  CompactValue(const CompactValue&) = default;
  CompactValue& operator=(const CompactValue&) = default;
  // A moved-from value is null.
  CompactValue(CompactValue&& other) noexcept : text_(std::move(other.text_)), size_(std::exchange(other.size_, 0)) {}
  CompactValue& operator=(CompactValue&& other) noexcept {
    text_ = std::move(other.text_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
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

  bool is_null() const { return size_ == 0; }
  // A compact object's text, and only it, starts with a brace.
  bool is_object() const { return size_ != 0 && text_[0] == '{'; }
  // The compact text; "null" when null.
  std::string_view text() const { return is_null() ? std::string_view("null") : view(); }
  // Whether both hold the one same text (a copy of one value), not only
  // equal ones: what was learnt of one text holds for its copies.
  bool shares_text(const CompactValue& other) const { return size_ != 0 && text_ == other.text_; }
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

  bool operator==(const CompactValue& other) const {
    return size_ == other.size_ && (text_ == other.text_ || view() == other.view());
  }
  // Equal to `value` when `value` has this text.
  bool operator==(const Value& value) const { return text() == to_compact(value); }

 private:
  void assign(const Value& value);
  // Finds `key` among the top-level members; reads its value into `out`
  // when given.
  bool find_member(std::string_view key, Value* out) const;
  std::string_view view() const { return {text_.get(), size_}; }

  // The compact text, shared by copies and never changed; none for null.
  std::shared_ptr<const char[]> text_;
  std::size_t size_ = 0;
};

// The text, for test failures.
std::ostream& operator<<(std::ostream& out, const CompactValue& value);

}  // namespace tovra::json
