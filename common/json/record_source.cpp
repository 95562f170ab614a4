/*
 * Turns JSON into record fields through two pull-style sources that share a call order: TextSource
 * works straight from a TextReader, ValueSource walks an already built Value tree. A begin call
 * pushes a frame, next_key or next_item then steps to each entry, and the frame is popped when the
 * container ends. Stepping calls use the innermost frame, so they are valid only between a
 * successful begin and that end. The free conversion functions check kind and range and word the
 * errors without a position; TextSource adds the place in the text.
 */
#include "common/json/record_source.h"

#include <charconv>
#include <cstdio>

namespace tovra::json {

namespace {

// Rust-style debug quoting of a string for error texts.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
    case Kind::Float: {
      std::string f;
      write_float(f, v.as_float());
      return "floating point `" + f + "`";
    }
    case Kind::String: return "string " + debug_quote(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only if kind() holds something outside the listed enumerators.
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

Result<bool> to_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return fail(invalid_type(v, "a boolean"));
}

// A number of the right sort but out of range gives "invalid value", anything else "invalid type".
// With max 255 and type_name "u8", 300 fails as "invalid value: integer `300`, expected u8".
// Signed values are refused whatever number they hold.
Result<std::uint64_t> to_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (v.kind() == Kind::Unsigned) {
    if (v.as_unsigned() <= max) return v.as_unsigned();
    return fail("invalid value: " + describe_unexpected(v) + ", expected " + std::string(type_name));
  }
  if (v.kind() == Kind::Signed) {
    return fail("invalid value: " + describe_unexpected(v) + ", expected " + std::string(type_name));
  }
  return fail(invalid_type(v, type_name));
}

Result<std::int64_t> to_signed(const Value& v) {
  if (v.kind() == Kind::Signed) return v.as_signed();
  if (v.kind() == Kind::Unsigned) {
    // The comparison is done unsigned, before the cast, so 9223372036854775808 is refused rather
    // than wrapping to a negative number.
    if (v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.as_unsigned());
    return fail("invalid value: " + describe_unexpected(v) + ", expected i64");
  }
  return fail(invalid_type(v, "i64"));
}

// Moves the text out on success, so the caller's value must not be relied on afterwards; on
// failure it is left untouched.
Result<std::string> to_string(Value&& v) {
  if (v.is_string()) return std::move(v.as_string());
  return fail(invalid_type(v, "a string"));
}

// ---- TextSource ---------------------------------------------------------------

Result<Shape> TextSource::begin_record(std::string_view expected) {
  const int c = r_.peek_non_ws();
  if (c == '{' || c == '[') {
    // Counts the container about to open: with 126 frames open this one is the 127th and passes,
    // with 127 open it would be the 128th and is refused. The check precedes advance() so that the
    // error points at the bracket.
    if (static_cast<int>(frames_.size()) + 1 >= kMaxDepth) return fail(r_.error_at_peek("recursion limit exceeded"));
    r_.advance();
    const Shape shape = c == '{' ? Shape::Map : Shape::Seq;
    frames_.push_back(Frame{shape, true});
    return shape;
  }
  // The wrong value is read whole so that the message can describe it and the position falls on
  // its last byte. A syntax error inside it is reported instead of the type mismatch.
  Value v;
  TOVRA_TRY(r_.read_value(v, static_cast<int>(frames_.size())));
  return fail(r_.error_here(invalid_type(v, expected)));
}

Status TextSource::begin_list(std::string_view expected) {
  const int c = r_.peek_non_ws();
  if (c == '[') {
    if (static_cast<int>(frames_.size()) + 1 >= kMaxDepth) return fail(r_.error_at_peek("recursion limit exceeded"));
    r_.advance();
    frames_.push_back(Frame{Shape::Seq, true});
    return ok();
  }
  // An object also lands here, and is read to its closing brace before being reported as "map".
  Value v;
  TOVRA_TRY(r_.read_value(v, static_cast<int>(frames_.size())));
  return fail(r_.error_here(invalid_type(v, expected)));
}

Result<bool> TextSource::next_key(std::string& key) {
  // The reference is dead once pop_back runs, so the first flag is cleared before that. Clearing
  // it makes the next call expect a separator.
  Frame& f = frames_.back();
  TOVRA_ASSIGN(bool more, r_.next_member(key, f.first));
  f.first = false;
  if (!more) frames_.pop_back();
  return more;
}

Result<bool> TextSource::next_item() {
  Frame& f = frames_.back();
  TOVRA_ASSIGN(bool more, r_.next_element(f.first));
  f.first = false;
  if (!more) frames_.pop_back();
  return more;
}

// Call this while the array's frame is still open, once the wanted elements are read. next_item
// consumes the closing bracket and pops the frame; a further element is an error.
Status TextSource::end_array_record() {
  TOVRA_ASSIGN(bool more, next_item());
  if (more) return fail(r_.error_at_peek("trailing characters"));
  return ok();
}

Result<Value> TextSource::value() {
  // The number of open frames is the nesting depth of the parent, so the depth limit covers
  // records and generic values together.
  Value v;
  TOVRA_TRY(r_.read_value(v, static_cast<int>(frames_.size())));
  return v;
}

Result<bool> TextSource::take_null() {
  // Only the first byte decides. On false the token is still unread and another reading call can
  // take it; a token that starts with n but is not null is an error, not false.
  if (r_.peek_non_ws() != 'n') return false;
  TOVRA_TRY(r_.read_literal("null"));
  return true;
}

Result<bool> TextSource::boolean() {
  const int c = r_.peek_non_ws();
  if (c == 't') {
    TOVRA_TRY(r_.read_literal("true"));
    return true;
  }
  if (c == 'f') {
    TOVRA_TRY(r_.read_literal("false"));
    return false;
  }
  TOVRA_ASSIGN(Value v, value());
  return fail(r_.error_here(invalid_type(v, "a boolean")));
}

Result<std::uint64_t> TextSource::unsigned_int(std::uint64_t max, std::string_view type_name) {
  TOVRA_ASSIGN(Value v, value());
  // Reading a generic value first leaves the kind and range checks to to_unsigned, so both sources
  // can share one wording.
  auto n = to_unsigned(v, max, type_name);
  if (!n) return fail(located(n.error()));
  return *n;
}

Result<std::int64_t> TextSource::signed_int() {
  TOVRA_ASSIGN(Value v, value());
  auto n = to_signed(v);
  if (!n) return fail(located(n.error()));
  return *n;
}

Result<std::string> TextSource::string() {
  if (r_.peek_non_ws() == '"') {
    std::string s;
    TOVRA_TRY(r_.read_string(s));
    return s;
  }
  TOVRA_ASSIGN(Value v, value());
  return fail(r_.error_here(invalid_type(v, "a string")));
}

// ---- ValueSource --------------------------------------------------------------

Result<Shape> ValueSource::begin_record(std::string_view expected) {
  if (current_->is_object() || current_->is_array()) {
    // current_ stays on the container until the first next_key or next_item moves it to an entry.
    // Frames hold pointers into the tree, so it must stay alive and unchanged during the walk.
    frames_.push_back(Frame{current_, 0});
    return current_->is_object() ? Shape::Map : Shape::Seq;
  }
  return fail(invalid_type(*current_, expected));
}

Status ValueSource::begin_list(std::string_view expected) {
  if (!current_->is_array()) return fail(invalid_type(*current_, expected));
  frames_.push_back(Frame{current_, 0});
  return ok();
}

Result<bool> ValueSource::next_key(std::string& key) {
  Frame& f = frames_.back();
  const Object& obj = f.container->as_object();
  if (f.index >= obj.size()) {
    // Puts current_ back on the finished container, and does so before pop_back because f refers
    // to the frame being removed.
    current_ = f.container;
    frames_.pop_back();
    return false;
  }
  const Member& m = *(obj.begin() + static_cast<std::ptrdiff_t>(f.index++));
  key = m.key;
  current_ = &m.value;
  return true;
}

Result<bool> ValueSource::next_item() {
  Frame& f = frames_.back();
  const Array& items = f.container->as_array();
  if (f.index >= items.size()) {
    current_ = f.container;
    frames_.pop_back();
    return false;
  }
  current_ = &items[f.index++];
  return true;
}

Status ValueSource::end_array_record() {
  // A copy, so the container pointer outlives the pop below. Its index counts the elements already
  // taken: 2 taken out of 3 fails with "invalid length 3", and the frame then stays open.
  Frame f = frames_.back();
  const std::size_t total = f.container->as_array().size();
  if (f.index < total) {
    return fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
  }
  current_ = f.container;
  frames_.pop_back();
  return ok();
}

}  // namespace tovra::json
