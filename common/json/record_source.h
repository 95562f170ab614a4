#pragma once
// Sources for the record readers. A record reader is written once as a
// template over a source and works on JSON text (with positions in its error
// texts and repeated keys refused) or on an already parsed value (no
// positions; the parse kept the last of repeated keys).
//
// Error texts follow the standard reader wording: "invalid type: integer `1`,
// expected a boolean", "invalid value: integer `70000`, expected u16",
// "missing field `mode`", "duplicate field `theme`", "invalid length 3,
// expected struct AppRule with 4 elements".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/result.h"

namespace tovra::json {

enum class Shape { Map, Seq };  // the object form and the positional array form

// "integer `5`", "string \"x\"", "null", "floating point `1.5`", "sequence", ...
std::string describe_unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

// Conversions of one parsed value to a field type; errors carry no position.
Result<bool> to_bool(const Value& v);
Result<std::uint64_t> to_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> to_signed(const Value& v);
Result<std::string> to_string(Value&& v);

class TextSource {
 public:
  static constexpr bool kRefusesDuplicates = true;

  explicit TextSource(TextReader& reader) : r_(reader) {}

  // The next value must be an object or an array (the record's two forms).
  Result<Shape> begin_record(std::string_view expected);
  // The next value must be an array (a list field).
  Status begin_list(std::string_view expected);
  // Object form: reads the next key; false when the object has ended.
  Result<bool> next_key(std::string& key);
  // Array form / list: true when another element follows.
  Result<bool> next_item();
  // Array form after the record's last field: more elements are refused.
  Status end_array_record();

  Status skip() { return r_.skip_value(); }
  Result<Value> value();
  // Consumes a null when one is next.
  Result<bool> take_null();

  Result<bool> boolean();
  Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view type_name);
  Result<std::int64_t> signed_int();
  Result<std::string> string();

  Error error(std::string_view message) const { return r_.error_here(message); }
  // Errors about the key just read (a repeated key) point at that key.
  Error key_error(std::string_view message) const { return r_.error_after_key(message); }

 private:
  struct Frame {
    Shape shape;
    bool first;
  };
  Error located(const Error& e) const { return r_.error_here(e.message); }

  TextReader& r_;
  std::vector<Frame> frames_;
};

class ValueSource {
 public:
  static constexpr bool kRefusesDuplicates = false;

  explicit ValueSource(const Value& root) : current_(&root) {}

  Result<Shape> begin_record(std::string_view expected);
  Status begin_list(std::string_view expected);
  Result<bool> next_key(std::string& key);
  Result<bool> next_item();
  Status end_array_record();

  Status skip() { return ok(); }
  Result<Value> value() { return *current_; }
  Result<bool> take_null() { return current_->is_null(); }

  Result<bool> boolean() { return to_bool(*current_); }
  Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view type_name) {
    return to_unsigned(*current_, max, type_name);
  }
  Result<std::int64_t> signed_int() { return to_signed(*current_); }
  Result<std::string> string() { return to_string(Value(*current_)); }

  Error error(std::string_view message) const { return Error(std::string(message)); }
  Error key_error(std::string_view message) const { return Error(std::string(message)); }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };

  const Value* current_;
  std::vector<Frame> frames_;
};

// What a record reader needs to know of its record.
struct RecordSpec {
  std::string_view name;                   // "struct AppRule"
  const std::string_view* keys;            // field keys in declared order
  std::size_t field_count;
  std::uint64_t required = 0;              // bit i: field i must be present (object form)
  std::size_t min_elements = 0;            // fewest elements of the array form
  // Fields the array form carries (the first ones); 0: all. Members added to
  // a record later are read from its object form only.
  std::size_t array_fields = 0;
};

// Reads a record in its object or array form; `read_field(i)` reads field i
// from the source. Unknown keys are skipped with their values.
template <class Src, class ReadField>
Status read_record(Src& src, const RecordSpec& spec, ReadField&& read_field) {
  TOVRA_ASSIGN(Shape shape, src.begin_record(spec.name));
  if (shape == Shape::Map) {
    std::uint64_t seen_small = 0;
    std::vector<bool> seen_large;
    if (spec.field_count > 64) seen_large.assign(spec.field_count, false);
    std::string key;
    while (true) {
      TOVRA_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      std::size_t index = spec.field_count;
      for (std::size_t i = 0; i < spec.field_count; ++i) {
        if (spec.keys[i] == key) {
          index = i;
          break;
        }
      }
      if (index == spec.field_count) {
        TOVRA_TRY(src.skip());
        continue;
      }
      bool seen;
      if (spec.field_count > 64) {
        seen = seen_large[index];
        seen_large[index] = true;
      } else {
        seen = (seen_small >> index) & 1;
        seen_small |= std::uint64_t{1} << index;
      }
      if (seen && Src::kRefusesDuplicates) return fail(src.key_error("duplicate field `" + key + "`"));
      TOVRA_TRY(read_field(index));
    }
    for (std::size_t i = 0; i < spec.field_count && i < 64; ++i) {
      if (((spec.required >> i) & 1) && !((seen_small >> i) & 1)) {
        return fail(src.error("missing field `" + std::string(spec.keys[i]) + "`"));
      }
    }
    return ok();
  }
  const std::size_t positional = spec.array_fields != 0 ? spec.array_fields : spec.field_count;
  std::size_t index = 0;
  for (; index < positional; ++index) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_TRY(read_field(index));
  }
  if (index < spec.min_elements) {
    return fail(src.error("invalid length " + std::to_string(index) + ", expected " + std::string(spec.name) +
                          " with " + std::to_string(positional) + " elements"));
  }
  if (index == positional) TOVRA_TRY(src.end_array_record());
  return ok();
}

// Field readers shared by the records.
template <class Src>
Result<std::optional<std::uint64_t>> read_optional_unsigned(Src& src, std::uint64_t max, std::string_view type_name) {
  TOVRA_ASSIGN(bool is_null, src.take_null());
  if (is_null) return std::optional<std::uint64_t>();
  TOVRA_ASSIGN(std::uint64_t n, src.unsigned_int(max, type_name));
  return std::optional<std::uint64_t>(n);
}

template <class Src>
Result<std::optional<std::string>> read_optional_string(Src& src) {
  TOVRA_ASSIGN(bool is_null, src.take_null());
  if (is_null) return std::optional<std::string>();
  TOVRA_ASSIGN(std::string s, src.string());
  return std::optional<std::string>(std::move(s));
}

// Reads a whole text with `read(source)`, then refuses trailing characters.
template <class F>
auto read_text(std::string_view text, F&& read) -> decltype(read(std::declval<TextSource&>())) {
  TextReader reader(text);
  TextSource source(reader);
  auto result = read(source);
  if (!result) return result;
  TOVRA_TRY(reader.finish());
  return result;
}

}  // namespace tovra::json
