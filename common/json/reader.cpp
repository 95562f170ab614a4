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
  const auto stops_in = [&](__m128i block) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
  };
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)); };
  unsigned high_bits = 0;
  // One block first: most strings end within it.
  bool first = true;
  for (; i + 16 <= n; i += 16) {
    const __m128i block = load(i);
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stops_in(block)));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (stops != 0) {
      const int at = std::countr_zero(stops);
      high = high || (high_bits | (highs & ((1u << at) - 1))) != 0;
      return i + static_cast<std::size_t>(at);
    }
    high_bits |= highs;
    if (first) {
      // A long string (a certificate, a sealed text): four blocks a step,
      // up to the four that hold its end, which the loop goes through again.
      first = false;
      __m128i high_seen = _mm_setzero_si128();
      for (; i + 16 + 64 <= n; i += 64) {
        const __m128i b0 = load(i + 16), b1 = load(i + 32), b2 = load(i + 48), b3 = load(i + 64);
        const __m128i stops4 = _mm_or_si128(_mm_or_si128(stops_in(b0), stops_in(b1)), _mm_or_si128(stops_in(b2), stops_in(b3)));
        if (_mm_movemask_epi8(stops4) != 0) break;
        high_seen = _mm_or_si128(high_seen, _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3)));
      }
      high_bits |= static_cast<unsigned>(_mm_movemask_epi8(high_seen));
    }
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
// Inlined where the reader looks for its next token: a call of its own costs
// about what skipping a line's indentation does.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline std::size_t skip_ws(std::string_view text, std::size_t i) {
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

// Copies `n` bytes, n at most 16, without a call: most keys and many values
// are that short, and a call to memcpy costs more than the copy.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

inline bool equal_short(const char* a, const char* b, std::size_t n) {
  std::uint64_t x, y, u, v;
  if (n >= 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(&u, a + n - 8, 8);
    std::memcpy(&v, b + n - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  if (n >= 4) {
    std::uint32_t x4, y4, u4, v4;
    std::memcpy(&x4, a, 4);
    std::memcpy(&y4, b, 4);
    std::memcpy(&u4, a + n - 4, 4);
    std::memcpy(&v4, b + n - 4, 4);
    return ((x4 ^ y4) | (u4 ^ v4)) == 0;
  }
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void assign_text(std::string& s, std::string_view text) {
  if (text.size() > 15) {
    // Made at its size: assigning would grow the string's room by doubling.
    if (s.capacity() < text.size()) s = std::string(text);
    else s.assign(text);
    return;
  }
  // Fifteen bytes fit in the string's own room. The size is taken from
  // `text`: GCC 12 hands the operation the new capacity where the string
  // had to grow.
  s.resize_and_overwrite(text.size(), [text](char* p, std::size_t) {
    copy_short(p, text.data(), text.size());
    return text.size();
  });
}

inline bool text_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.size() <= 16 ? equal_short(a.data(), b.data(), a.size()) : a == b);
}
}  // namespace

int TextReader::skip_ws_then_peek() {
  pos_ = skip_ws(text_, pos_);
  return peek();
}

// peek_non_ws with the skip inline, for the reader's own loops.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline int TextReader::next_token() {
  if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return static_cast<unsigned char>(text_[pos_]);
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
    assign_text(out, plain);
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

Result<bool> TextReader::member_start(bool first) {
  int c = next_token();
  if (first) {
    if (c == '}') {
      ++pos_;
      return false;
    }
  } else if (c == ',') {
    ++pos_;
    c = next_token();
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
  return true;
}

Status TextReader::colon() {
  key_end_ = pos_;
  const int c = next_token();
  if (c == -1) return fail(error_here("EOF while parsing an object"));
  if (c != ':') return fail(error_at_peek("expected `:`"));
  ++pos_;
  return ok();
}

Status TextReader::key_and_colon(std::string& key) {
  TOVRA_TRY(read_string(key));
  return colon();
}

Result<bool> TextReader::next_member(std::string& key, bool first) {
  TOVRA_ASSIGN(bool more, member_start(first));
  if (!more) return false;
  TOVRA_TRY(key_and_colon(key));
  return true;
}

Result<bool> TextReader::next_element(bool first) {
  int c = next_token();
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
    c = next_token();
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

Status TextReader::read_value(Value& out, int depth) { return read_value_at(out, depth, kElementPlace); }

Status TextReader::read_value_at(Value& out, int depth, unsigned place) {
  const int c = next_token();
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
      // Made in its place: no string moved or copied twice.
      return read_string(out.make_string());
    }
    case '[':
      return read_array(out, depth);
    case '{':
      return read_object(out, depth, place);
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail(error_at_peek("expected value"));
  }
}

namespace {
// Counts a level of nesting while an array or object is read.
struct LevelIn {
  explicit LevelIn(unsigned& level) : level_(level) { ++level_; }
  ~LevelIn() { --level_; }
  LevelIn(const LevelIn&) = delete;
  LevelIn& operator=(const LevelIn&) = delete;
  unsigned& level_;
};
}  // namespace

Status TextReader::open_nested(int depth) {
  if (depth + 1 >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
  ++pos_;
  return ok();
}

Status TextReader::read_array(Value& out, int depth) {
  TOVRA_TRY(open_nested(depth));
  const LevelIn in(level_);
  // Elements gather on the reader's stack (shared by every nesting level)
  // and move once into an array of their exact size: growing each array by
  // doubling costs a few allocations per small array.
  const std::size_t base = item_stack_.size();
  bool first = true;
  while (true) {
    TOVRA_ASSIGN(bool more, next_element(first));
    if (!more) break;
    first = false;
    if (!nested_next()) {
      TOVRA_TRY(read_value_at(item_stack_.emplace_back(), depth + 1, kElementPlace));
    } else {
      Value nested;
      TOVRA_TRY(read_value_at(nested, depth + 1, kElementPlace));
      item_stack_.push_back(std::move(nested));
    }
  }
  Array& items = out.make_array();
  items.reserve(item_stack_.size() - base);
  for (auto it = item_stack_.begin() + static_cast<std::ptrdiff_t>(base); it != item_stack_.end(); ++it) {
    items.push_back(std::move(*it));
  }
  item_stack_.resize(base);
  return ok();
}

Object::KeyOrderMemo* TextReader::key_order_memo(unsigned place) {
  // Levels below the first few are rare; they order their objects alone.
  if (level_ >= kKeyOrderLevels) return nullptr;
  // The first object at a place is read without a memo: most texts of a
  // few objects (a server's outbound) have no siblings to share one, and
  // remembering a key order costs about what reading the object does.
  const unsigned slot = place % kKeyOrderPlaces;
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << slot);
  if ((places_seen_[level_] & bit) == 0) {
    places_seen_[level_] |= bit;
    return nullptr;
  }
  // One table per level: an object being read in place keeps its memo
  // while the objects inside it, a level deeper, remember theirs.
  if (key_orders_.size() <= level_) key_orders_.resize(level_ + 1);
  std::vector<Object::KeyOrderMemo>& level = key_orders_[level_];
  if (level.empty()) level.resize(kKeyOrderPlaces);
  return &level[slot];
}

Status TextReader::gather_members(std::size_t base, bool first, bool at_key, int depth) {
  while (true) {
    if (!at_key) {
      TOVRA_ASSIGN(bool more, member_start(first));
      if (!more) return ok();
    }
    at_key = false;
    first = false;
    // The key is read straight into its place on the stack.
    const auto place = static_cast<unsigned>(std::min<std::size_t>(member_stack_.size() - base, kElementPlace - 1));
    TOVRA_TRY(key_and_colon(member_stack_.emplace_back().key));
    if (!nested_next()) {
      TOVRA_TRY(read_value_at(member_stack_.back().value, depth + 1, place));
    } else {
      Value nested;
      TOVRA_TRY(read_value_at(nested, depth + 1, place));
      member_stack_.back().value = std::move(nested);
    }
  }
}

Status TextReader::read_object(Value& out, int depth, unsigned place) {
  TOVRA_TRY(open_nested(depth));
  Object::KeyOrderMemo* const memo = key_order_memo(place);
  const LevelIn in(level_);
  Object& object = out.make_object();
  std::vector<Member>& members = object.members_;
  std::size_t given = 0;
  bool at_key = false;  // stopped at a key that the memo does not foresee
  bool ended = false;   // the closing brace read
  if (memo && memo->direct) {
    // The object most likely repeats the key order of the last one read
    // here: each key is matched in the text and its member read straight
    // into its place. Nested values are read in place too: the members do
    // not move while the object is read.
    const std::size_t n = memo->keys.size();
    members.resize(n);
    while (true) {
      TOVRA_ASSIGN(bool more, member_start(given == 0));
      if (!more) {
        ended = true;
        break;
      }
      if (given == n) {
        at_key = true;
        break;
      }
      const std::string& key = memo->keys[given];
      const std::size_t k = key.size();
      if (pos_ + k + 1 >= text_.size() || text_[pos_ + 1 + k] != '"' ||
          !text_equals(text_.substr(pos_ + 1, k), key)) {
        at_key = true;
        break;
      }
      pos_ += k + 2;
      TOVRA_TRY(colon());
      Member& m = members[memo->to[given]];
      assign_text(m.key, key);
      TOVRA_TRY(read_value_at(m.value, depth + 1, static_cast<unsigned>(given)));
      ++given;
    }
    if (ended && given == n) return ok();
  }
  // Members are gathered as they come (on the reader's stack, as elements
  // are) and ordered once at the end: inserting each into its sorted place
  // costs n² for keys that arrive in descending order. Those already read
  // in place go first, as they were given.
  const std::size_t base = member_stack_.size();
  for (std::size_t i = 0; i < given; ++i) member_stack_.push_back(std::move(members[memo->to[i]]));
  members.clear();
  if (!ended) TOVRA_TRY(gather_members(base, given == 0, at_key, depth));
  object = Object::take_members(std::span<Member>(member_stack_.data() + base, member_stack_.size() - base), memo,
                                &members);
  member_stack_.resize(base);
  return ok();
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
