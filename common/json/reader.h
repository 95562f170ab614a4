#pragma once
// The JSON text reader. Errors use the standard reader wording ("expected
// value", "EOF while parsing a value", "trailing characters", ...) followed by
// " at line L column C". Nesting is limited: the 128th nested array or object
// is refused with "recursion limit exceeded".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::json {

inline constexpr int kMaxDepth = 128;

// Parses a whole text into a generic value. A key repeated in one object
// keeps its last value. Only white space (space, tab, LF, CR) may surround it.
Result<Value> parse(std::string_view text);

// Low-level reader over one text, shared by the generic parser and the
// record readers. Positions count lines and columns from 1; the column is the
// number of bytes read on the current line.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space; returns the next byte without consuming it, or -1 at the end.
  int peek_non_ws() {
    // Most tokens follow the last one at once, or after one space (as
    // after a colon in indented text).
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return static_cast<unsigned char>(text_[pos_]);
    if (pos_ + 1 < text_.size() && text_[pos_] == ' ' && static_cast<unsigned char>(text_[pos_ + 1]) > ' ') {
      return static_cast<unsigned char>(text_[++pos_]);
    }
    return skip_ws_then_peek();
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // An error located at the last byte read.
  Error error_here(std::string_view message) const;
  // An error located at the next byte (the one just peeked).
  Error error_at_peek(std::string_view message) const;

  // Reads a string token (the opening quote is next) into `out`.
  Status read_string(std::string& out);
  // Reads one value of any kind; `depth` is the nesting level of its parent.
  Status read_value(Value& out, int depth);
  // Skips one value of any kind without a nesting limit (used for values of
  // keys a record does not have), still checking its syntax.
  Status skip_value();
  // Reads a number token into a generic value.
  Status read_number(Value& out);
  // Reads the literal (true/false/null) whose first byte is next.
  Status read_literal(std::string_view word);

  // For objects: after '{' or ',' was consumed; reads `"key":` and leaves the
  // reader before the value. `first` is true right after '{'. Returns false
  // (having consumed '}') when the object ends.
  Result<bool> next_member(std::string& key, bool first);
  // For arrays: after '[' or an element. Returns false (having consumed ']')
  // when the array ends; otherwise the reader stands before the next element.
  Result<bool> next_element(bool first);
  // Checks that only white space remains.
  Status finish();
  // An error located just after the last key that next_member read.
  Error error_after_key(std::string_view message) const;

 private:
  std::pair<std::size_t, std::size_t> line_column(std::size_t consumed) const;
  Status read_escape(std::string& out);
  int skip_ws_then_peek();
  int next_token();
  // For a string token (the opening quote is next) with no escape and valid
  // UTF-8: its bytes, the reader then past its closing quote. Otherwise
  // false, the reader not moved: read_string reads it (or tells its fault).
  bool read_plain_string(std::string_view& run);
  // Whether the next value is an array or an object. Those fill the stacks
  // below while they are read (which may move them), so they are read aside
  // and moved in when whole; a scalar is read straight into its place.
  bool nested_next() {
    const int c = peek_non_ws();
    return c == '[' || c == '{';
  }
  // read_value with the place the value has in its parent: the member's
  // position in its object's text, or kElementPlace for an array's element.
  // Sibling objects at one place of one nesting level share a key order.
  static constexpr unsigned kElementPlace = 63;
  Status read_value_at(Value& out, int depth, unsigned place);
  // Past the bracket or brace that opens a nested value, unless it is one
  // level too deep.
  Status open_nested(int depth);
  Status read_array(Value& out, int depth);
  Status read_object(Value& out, int depth, unsigned place);
  // The generic object loop: members gathered on member_stack_ from `base`
  // until the closing brace. `at_key`: the reader stands at a key's quote
  // (the separator before it already read); otherwise at the separator.
  Status gather_members(std::size_t base, bool first, bool at_key, int depth);
  // next_member's two halves: the separator (false when the object ends),
  // then the key and its colon.
  Result<bool> member_start(bool first);
  Status key_and_colon(std::string& key);
  Status colon();
  // The remembered key order for objects at `place` in the current level,
  // or nullptr where none is kept (deep levels).
  Object::KeyOrderMemo* key_order_memo(unsigned place);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  // How many arrays and objects enclose the value being read.
  unsigned level_ = 0;
  // The members and elements of the objects and arrays being read (objects
  // read in place aside), innermost last; each value takes its own when it
  // ends.
  std::vector<Member> member_stack_;
  Array item_stack_;
  // The key orders last seen, by nesting level and then place (places
  // share a memo modulo their count: a miss only costs ordering anew).
  // Each level's table is made when the level first has an object.
  static constexpr unsigned kKeyOrderLevels = 8;
  static constexpr unsigned kKeyOrderPlaces = 8;
  std::vector<std::vector<Object::KeyOrderMemo>> key_orders_;
  // For each level, the places (a bit each) where an object has been read.
  std::uint8_t places_seen_[kKeyOrderLevels] = {};
};

}  // namespace tovra::json
