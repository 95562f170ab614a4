#include "common/json/compact_value.h"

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

std::ostream& operator<<(std::ostream& out, const CompactValue& value) { return out << value.text(); }

}  // namespace tovra::json
