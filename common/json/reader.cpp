#include "common/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/json/messages.h"
#include "common/text/hex.h"
#include "common/text/text.h"

namespace tovra::json {

namespace {
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

int TextReader::peek_non_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

std::pair<std::size_t, std::size_t> TextReader::line_column(std::size_t consumed) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, consumed - line_start};
}

Error TextReader::error_here(std::string_view message) const {
  auto [line, column] = line_column(pos_);
  return Error(msg::error_at(message, std::to_string(line), std::to_string(column)));
}

Error TextReader::error_after_key(std::string_view message) const {
  auto [line, column] = line_column(key_end_);
  return Error(msg::error_at(message, std::to_string(line), std::to_string(column)));
}

Error TextReader::error_at_peek(std::string_view message) const {
  if (pos_ >= text_.size()) return error_here(message);
  auto [line, column] = line_column(pos_ + 1);
  if (text_[pos_] == '\n') {
    // The peeked byte is a line feed: it still belongs to the current line.
    auto [l, c] = line_column(pos_);
    line = l;
    column = c + 1;
  }
  return Error(msg::error_at(message, std::to_string(line), std::to_string(column)));
}

Status TextReader::read_escape(std::string& out) {
  // The backslash has been consumed.
  if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return ok();
    case '\\': out += '\\'; return ok();
    case '/': out += '/'; return ok();
    case 'b': out += '\b'; return ok();
    case 'f': out += '\f'; return ok();
    case 'n': out += '\n'; return ok();
    case 'r': out += '\r'; return ok();
    case 't': out += '\t'; return ok();
    case 'u': break;
    default: return fail(error_here("invalid escape"));
  }
  auto read_hex4 = [this](std::uint32_t& value) -> Status {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
      const int h = text::hex_digit_value(static_cast<unsigned char>(text_[pos_++]));
      if (h < 0) return fail(error_here("invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return ok();
  };
  std::uint32_t cp;
  TOVRA_TRY(read_hex4(cp));
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
      return fail(error_here("unexpected end of hex escape"));
    }
    pos_ += 2;
    std::uint32_t low;
    TOVRA_TRY(read_hex4(low));
    if (low < 0xDC00 || low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return ok();
}

Status TextReader::read_string(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  while (true) {
    const std::size_t start = pos_;
    // Copy the run up to the next quote, backslash or control byte at once:
    // the bytes a writer escapes.
    pos_ += first_escape(text_.substr(pos_));
    const std::string_view run = text_.substr(start, pos_ - start);
    if (!text::is_valid_utf8(run)) return fail(error_here("invalid unicode code point"));
    out.append(run);
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return ok();
    }
    if (c == '\\') {
      ++pos_;
      TOVRA_TRY(read_escape(out));
      continue;
    }
    return fail(error_at_peek("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Status TextReader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected) return fail(error_at_peek("expected ident"));
    ++pos_;
  }
  return ok();
}

Status TextReader::read_number(Value& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
  if (!is_digit(peek())) return fail(error_at_peek("invalid number"));
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail(error_at_peek("invalid number"));
  } else {
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(peek())) return fail(error_at_peek("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(peek())) return fail(error_at_peek("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out = Value(magnitude);
      return ok();
    }
    if (magnitude == 0) {
      out = Value(-0.0);  // "-0" has no signed-integer form
      return ok();
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = Value(static_cast<std::int64_t>(0 - magnitude));
      return ok();
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; tell them apart.
    const std::string token(first, last);
    d = std::strtod(token.c_str(), nullptr);
    if (std::isinf(d)) return fail(error_here("number out of range"));
  } else if (res.ec != std::errc()) {
    return fail(error_here("invalid number"));
  }
  out = Value(d);
  return ok();
}

Result<bool> TextReader::next_member(std::string& key, bool first) {
  int c = peek_non_ws();
  if (first) {
    if (c == '}') {
      ++pos_;
      return false;
    }
  } else if (c == ',') {
    ++pos_;
    c = peek_non_ws();
    if (c == '}') return fail(error_at_peek("trailing comma"));
  } else if (c == '}') {
    ++pos_;
    return false;
  } else if (c == -1) {
    return fail(error_here("EOF while parsing an object"));
  } else {
    return fail(error_at_peek("expected `,` or `}`"));
  }
  if (c == -1) return fail(error_here("EOF while parsing an object"));
  if (c != '"') return fail(error_at_peek("key must be a string"));
  TOVRA_TRY(read_string(key));
  key_end_ = pos_;
  c = peek_non_ws();
  if (c == -1) return fail(error_here("EOF while parsing an object"));
  if (c != ':') return fail(error_at_peek("expected `:`"));
  ++pos_;
  return true;
}

Result<bool> TextReader::next_element(bool first) {
  int c = peek_non_ws();
  if (first) {
    if (c == ']') {
      ++pos_;
      return false;
    }
    if (c == -1) return fail(error_here("EOF while parsing a list"));
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_non_ws();
    if (c == ']') return fail(error_at_peek("trailing comma"));
    if (c == -1) return fail(error_here("EOF while parsing a value"));
    return true;
  }
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == -1) return fail(error_here("EOF while parsing a list"));
  return fail(error_at_peek("expected `,` or `]`"));
}

Status TextReader::read_value(Value& out, int depth) {
  const int c = peek_non_ws();
  switch (c) {
    case -1:
      return fail(error_here("EOF while parsing a value"));
    case 'n':
      TOVRA_TRY(read_literal("null"));
      out = Value(nullptr);
      return ok();
    case 't':
      TOVRA_TRY(read_literal("true"));
      out = Value(true);
      return ok();
    case 'f':
      TOVRA_TRY(read_literal("false"));
      out = Value(false);
      return ok();
    case '"': {
      std::string s;
      TOVRA_TRY(read_string(s));
      out = Value(std::move(s));
      return ok();
    }
    case '[': {
      if (depth + 1 >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
      ++pos_;
      // Elements gather on the reader's stack (shared by every nesting
      // level) and move once into an array of their exact size: growing
      // each array by doubling costs a few allocations per small array.
      const std::size_t base = item_stack_.size();
      bool first = true;
      while (true) {
        TOVRA_ASSIGN(bool more, next_element(first));
        if (!more) break;
        first = false;
        Value item;
        TOVRA_TRY(read_value(item, depth + 1));
        item_stack_.push_back(std::move(item));
      }
      Array items(std::make_move_iterator(item_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                  std::make_move_iterator(item_stack_.end()));
      item_stack_.resize(base);
      out = Value(std::move(items));
      return ok();
    }
    case '{': {
      if (depth + 1 >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
      ++pos_;
      // Members are gathered as they come (on the reader's stack, as
      // elements are) and ordered once at the end: inserting each into its
      // sorted place costs n² for keys that arrive in descending order.
      const std::size_t base = member_stack_.size();
      std::string key;
      bool first = true;
      while (true) {
        TOVRA_ASSIGN(bool more, next_member(key, first));
        if (!more) break;
        first = false;
        Value value;
        TOVRA_TRY(read_value(value, depth + 1));
        member_stack_.push_back(Member{std::move(key), std::move(value)});
        key = std::string();
      }
      std::vector<Member> members(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                                  std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
      out = Value(Object::from_members(std::move(members)));
      return ok();
    }
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail(error_at_peek("expected value"));
  }
}

Status TextReader::skip_value() {
  // An explicit stack instead of recursion: skipped values have no nesting
  // limit, and deep input must not exhaust the call stack.
  std::vector<char> open;
  std::string scratch;
  bool need_value = true;
  while (true) {
    if (need_value) {
      const int c = peek_non_ws();
      if (c == '[') {
        ++pos_;
        open.push_back('[');
        TOVRA_ASSIGN(bool more, next_element(true));
        if (more) continue;
        open.pop_back();
      } else if (c == '{') {
        ++pos_;
        open.push_back('{');
        TOVRA_ASSIGN(bool more, next_member(scratch, true));
        if (more) continue;
        open.pop_back();
      } else {
        Value scalar;
        TOVRA_TRY(read_value(scalar, 0));
      }
      need_value = false;
    }
    if (open.empty()) return ok();
    Result<bool> more = open.back() == '[' ? next_element(false) : next_member(scratch, false);
    if (!more) return fail(std::move(more).error());
    if (*more) {
      need_value = true;
    } else {
      open.pop_back();
    }
  }
}

Status TextReader::finish() {
  if (peek_non_ws() != -1) return fail(error_at_peek("trailing characters"));
  return ok();
}

Result<Value> parse(std::string_view text) {
  TextReader reader(text);
  Value v;
  TOVRA_TRY(reader.read_value(v, 0));
  TOVRA_TRY(reader.finish());
  return v;
}

}  // namespace tovra::json
