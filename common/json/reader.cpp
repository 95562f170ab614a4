#include "common/json/reader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "common/json/messages.h"
#include "common/text/hex.h"
#include "common/text/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovra::json {

namespace {
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Where the plain run of a string that starts at `i` ends: the first quote,
// backslash or control byte (the bytes a writer escapes), or the end of the
// text. `high` is set when the run holds a byte from 0x80 up, whose UTF-8
// then needs checking; a run of ASCII needs none. Sixteen bytes a step where
// SSE2 is there (every x86-64), one byte a step for the rest.
std::size_t plain_run_end(std::string_view text, std::size_t i, bool& high) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  unsigned high_bits = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (stops != 0) {
      const int at = std::countr_zero(stops);
      high = high || (high_bits | (highs & ((1u << at) - 1))) != 0;
      return i + static_cast<std::size_t>(at);
    }
    high_bits |= highs;
  }
  high = high || high_bits != 0;
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
    if (c >= 0x80) high = true;
  }
  return i;
}

// The first byte from `i` that is not white space, or the end of the text.
std::size_t skip_ws(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  // Indentation comes in runs longer than a few bytes: sixteen at a time.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(block, tab), _mm_cmpeq_epi8(block, cr)));
    const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xffffu;
    if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other));
  }
#endif
  while (i < n && is_ws(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}
}  // namespace

int TextReader::skip_ws_then_peek() {
  pos_ = skip_ws(text_, pos_);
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

bool TextReader::read_plain_string(std::string_view& run) {
  bool high = false;
  const std::size_t end = plain_run_end(text_, pos_ + 1, high);
  if (end >= text_.size() || text_[end] != '"') return false;
  run = text_.substr(pos_ + 1, end - pos_ - 1);
  if (high && !text::is_valid_utf8(run)) return false;
  pos_ = end + 1;
  return true;
}

Status TextReader::read_string(std::string& out) {
  std::string_view plain;
  if (read_plain_string(plain)) {
    out.assign(plain);
    return ok();
  }
  ++pos_;  // opening quote
  bool high = false;
  std::size_t end = plain_run_end(text_, pos_, high);
  out.clear();
  while (true) {
    // Copy the run up to the next byte a writer escapes at once.
    const std::string_view run = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (high && !text::is_valid_utf8(run)) return fail(error_here("invalid unicode code point"));
    out.append(run);
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return ok();
    }
    if (c != '\\') return fail(error_at_peek("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
    TOVRA_TRY(read_escape(out));
    high = false;
    end = plain_run_end(text_, pos_, high);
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
      std::string_view plain;
      if (read_plain_string(plain)) {
        out = Value(plain);
        return ok();
      }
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
        if (!nested_next()) {
          TOVRA_TRY(read_value(item_stack_.emplace_back(), depth + 1));
        } else {
          Value nested;
          TOVRA_TRY(read_value(nested, depth + 1));
          item_stack_.push_back(std::move(nested));
        }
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
      bool first = true;
      while (true) {
        // The key is read straight into its place on the stack.
        member_stack_.emplace_back();
        TOVRA_ASSIGN(bool more, next_member(member_stack_.back().key, first));
        if (!more) {
          member_stack_.pop_back();
          break;
        }
        first = false;
        if (!nested_next()) {
          TOVRA_TRY(read_value(member_stack_.back().value, depth + 1));
        } else {
          Value nested;
          TOVRA_TRY(read_value(nested, depth + 1));
          member_stack_.back().value = std::move(nested);
        }
      }
      if (key_orders_.empty()) key_orders_.resize(kKeyOrderMemos);
      Object object = Object::take_members(std::span<Member>(member_stack_.data() + base, member_stack_.size() - base),
                                           &key_orders_[static_cast<unsigned>(depth) % kKeyOrderMemos]);
      member_stack_.resize(base);
      out = Value(std::move(object));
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
