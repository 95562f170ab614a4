#include "common/json/compact_value.h"

#include <algorithm>
#include <climits>
#include <ostream>

#include "common/json/reader.h"

namespace tovra::json {

void CompactValue::assign(const Value& value) {
  if (value.is_null()) {
    text_.clear();
    text_.shrink_to_fit();
    return;
  }
  std::string text;
  write_compact(text, value);
  // Held for long, many at once: no spare room from growing the text.
  text.shrink_to_fit();
  text_ = std::move(text);
}

Result<CompactValue> CompactValue::from_text(std::string_view text) {
  TOVRA_ASSIGN(Value value, json::parse(text));
  return CompactValue(value);
}

Value CompactValue::parse() const {
  if (is_null()) return Value();
  // A value built in code may nest deeper than texts from outside are let
  // in; its own text is read back without that limit.
  TextReader reader(text_);
  Value out;
  if (reader.peek_non_ws() < 0 || !reader.read_value(out, INT_MIN / 2) || !reader.finish()) return Value();
  return out;
}

bool CompactValue::find_member(std::string_view key, Value* out) const {
  if (!is_object()) return false;
  TextReader reader(text_);
  reader.advance();  // the brace
  std::string name;
  for (bool first = true;; first = false) {
    auto more = reader.next_member(name, first);
    if (!more || !*more) return false;
    // Keys are in byte order: past `key`, it is not there.
    if (std::string_view(name) > key) return false;
    if (name == key) return out == nullptr || reader.read_value(*out, INT_MIN / 2).has_value();
    if (!reader.skip_value()) return false;
  }
}

std::optional<Value> CompactValue::member(std::string_view key) const {
  Value out;
  if (!find_member(key, &out)) return std::nullopt;
  return out;
}

bool CompactValue::contains(std::string_view key) const { return find_member(key, nullptr); }

void CompactValue::write_without(std::string& out, std::initializer_list<std::string_view> keys) const {
  if (!is_object()) {
    out += text();
    return;
  }
  // The text has no white space: each member is the bytes between the
  // separators around it.
  TextReader reader(text_);
  reader.advance();
  out += '{';
  bool wrote = false;
  std::string name;
  for (bool first = true;; first = false) {
    const std::size_t begin = reader.offset() + (first ? 0 : 1);
    auto more = reader.next_member(name, first);
    if (!more || !*more || !reader.skip_value()) break;
    if (std::find(keys.begin(), keys.end(), std::string_view(name)) != keys.end()) continue;
    if (wrote) out += ',';
    out.append(text_, begin, reader.offset() - begin);
    wrote = true;
  }
  out += '}';
}

std::ostream& operator<<(std::ostream& out, const CompactValue& value) { return out << value.text(); }

}  // namespace tovra::json
