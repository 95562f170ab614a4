#include "common/json/compact_value.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ostream>

#include "common/json/reader.h"

namespace tovra::json {

void CompactValue::assign(const Value& value) {
  text_.reset();
  size_ = 0;
  if (value.is_null()) return;
  // Written into a buffer this thread keeps, so that a text is not grown
  // step by step for every value; the text is copied into its own block
  // below anyway. A large buffer is let go, not held for the thread's life.
  constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;
  thread_local std::string text;
  text.clear();
  write_compact(text, value);
  // Held for long, many at once: one block of the text's own size, no spare
  // room from growing it.
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), block.get());
  text_ = std::move(block);
  size_ = text.size();
  if (text.capacity() > kKeptBuffer) std::string().swap(text);
}

Result<CompactValue> CompactValue::from_text(std::string_view text) {
  TOVRA_ASSIGN(Value value, json::parse(text));
  return CompactValue(value);
}

namespace {

std::atomic<std::uint64_t> g_trees_parsed{0};
std::atomic<std::uint64_t> g_bytes_parsed{0};

}  // namespace

CompactValue::ParseTally CompactValue::parse_tally() {
  return {g_trees_parsed.load(std::memory_order_relaxed), g_bytes_parsed.load(std::memory_order_relaxed)};
}

Value CompactValue::parse() const {
  if (is_null()) return Value();
  g_trees_parsed.fetch_add(1, std::memory_order_relaxed);
  g_bytes_parsed.fetch_add(size_, std::memory_order_relaxed);
  // A value built in code may nest deeper than texts from outside are let
  // in; its own text is read back without that limit.
  TextReader reader(view());
  Value out;
  if (reader.peek_non_ws() < 0 || !reader.read_value(out, INT_MIN / 2) || !reader.finish()) return Value();
  return out;
}

namespace {

// Scanners over a compact text this type wrote (valid JSON, no white
// space), which step over values without decoding them.

// The end of the string whose opening quote is at `at` (one past its
// closing quote).
std::size_t string_end(std::string_view text, std::size_t at) {
  // Quote to quote with memchr: a quote closes the string unless an odd
  // run of backslashes stands before it (an even run is escaped
  // backslashes; no other escape ends in one).
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* from = begin + at + 1;
  while (from < end) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (quote == nullptr) break;
    std::size_t backslashes = 0;
    for (const char* p = quote; p > begin + at + 1 && p[-1] == '\\'; --p) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - begin) + 1;
    from = quote + 1;
  }
  return text.size();
}

// The end of the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
      if (depth == 0) return i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the enclosing container
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Calls `f(key, member_begin, value_begin, value_end)` for each top-level
// member of the object text until it returns false.
template <class F>
void for_each_member(std::string_view text, F&& f) {
  std::size_t at = 1;  // past the brace
  std::string decoded;
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    std::string_view key = text.substr(at + 1, key_end - at - 2);
    if (key.find('\\') != std::string_view::npos) {
      TextReader reader(text.substr(at, key_end - at));
      decoded.clear();
      if (!reader.read_string(decoded)) return;
      key = decoded;
    }
    const std::size_t begin = key_end + 1;  // past the colon
    const std::size_t end = value_end(text, begin);
    if (!f(key, at, begin, end)) return;
    at = end + 1;  // past the comma
  }
}

}  // namespace

bool CompactValue::find_member(std::string_view key, Value* out) const {
  if (!is_object()) return false;
  bool found = false;
  for_each_member(view(), [&](std::string_view name, std::size_t, std::size_t begin, std::size_t end) {
    // Keys are in byte order: past `key`, it is not there.
    if (name < key) return true;
    if (name == key) {
      found = true;
      if (out != nullptr) {
        TextReader reader(view().substr(begin, end - begin));
        found = reader.read_value(*out, INT_MIN / 2).has_value();
      }
    }
    return false;
  });
  return found;
}

std::optional<Value> CompactValue::member(std::string_view key) const {
  Value out;
  if (!find_member(key, &out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> CompactValue::member_text(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  std::optional<std::string_view> found;
  for_each_member(view(), [&](std::string_view name, std::size_t, std::size_t begin, std::size_t end) {
    if (name < key) return true;
    if (name == key) found = view().substr(begin, end - begin);
    return false;
  });
  return found;
}

bool CompactValue::contains(std::string_view key) const { return find_member(key, nullptr); }

Value CompactValue::pick(std::initializer_list<std::string_view> keys) const {
  if (!is_object()) return Value();
  Object picked;
  // Keys are in byte order: past the greatest wanted one, none follows.
  const std::string_view last = keys.size() == 0 ? std::string_view() : std::max(keys);
  for_each_member(view(), [&](std::string_view name, std::size_t, std::size_t begin, std::size_t end) {
    if (name > last) return false;
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return true;
    TextReader reader(view().substr(begin, end - begin));
    Value value;
    if (reader.read_value(value, INT_MIN / 2)) picked.set(std::string(name), std::move(value));
    return true;
  });
  return Value(std::move(picked));
}

void CompactValue::write_without(std::string& out, std::initializer_list<std::string_view> keys) const {
  if (!is_object()) {
    out += text();
    return;
  }
  out += '{';
  bool wrote = false;
  for_each_member(view(), [&](std::string_view name, std::size_t member_begin, std::size_t, std::size_t end) {
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return true;
    if (wrote) out += ',';
    out.append(view().substr(member_begin, end - member_begin));
    wrote = true;
    return true;
  });
  out += '}';
}

std::ostream& operator<<(std::ostream& out, const CompactValue& value) { return out << value.text(); }

}  // namespace tovra::json
