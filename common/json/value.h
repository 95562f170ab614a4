#pragma once
// The one generic JSON value of the program: null, bool, three number kinds
// (unsigned 64-bit, signed 64-bit, floating), string, array, and object with
// its members kept ordered by the byte order of their keys (each key once).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::json {

class Value;
struct Member;

// Declared ahead of Array and Object (GCC 12 otherwise warns that the
// enumerators shadow them).
enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// Members sorted by key (byte order, a prefix first), keys unique.
class Object {
 public:
  // Special members are defined below, once Member is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  Object(std::initializer_list<Member> members);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);
  // Removes every member whose key `doomed` (bool(std::string_view)) names;
  // order of the rest kept. A template, so that the test inlines: it runs
  // for every member of large documents.
  template <class Doomed>
  void erase_if(Doomed&& doomed);
  // Room for `n` members, for builders that know how many they add.
  void reserve(std::size_t n);
  // An object of `members` in any order, as if each were set() in turn: a
  // repeated key keeps its last value. n·log n, whatever the key order;
  // small objects are ordered without the large ones' radix tables.
  static Object from_members(std::vector<Member> members);
  // What a reader remembers of the last small object that it had to order at
  // one depth: its keys as given and where each goes. Objects that a writer
  // makes one after another (records, outbounds) repeat their key order, and
  // then take the remembered places instead of being ordered again.
  struct KeyOrderMemo {
    std::vector<std::string> keys;
    std::vector<std::uint32_t> from;  // for each place, the member that goes there
    std::vector<char> superseded;     // places left out: the next one repeats their key
  };
  // The same for members moved out of `members` (left moved-from), as a
  // reader gathers them on a stack of its own: small objects take theirs
  // without a second array. `memo` (optional) is consulted and kept up to date.
  static Object take_members(std::span<Member> members, KeyOrderMemo* memo = nullptr);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  using Kind = json::Kind;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t n) : v_(n) {}
  // A signed integer is held as unsigned when it is not negative, as the
  // reader would hold it.
  Value(std::int64_t n) {
    if (n >= 0) v_ = static_cast<std::uint64_t>(n); else v_ = n;
  }
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { auto k = kind(); return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }
  // The string member `key`, or nullptr.
  const std::string* get_string(std::string_view key) const {
    const Value* v = get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  }

  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
template <class Doomed>
void Object::erase_if(Doomed&& doomed) {
  std::erase_if(members_, [&](const Member& m) { return doomed(std::string_view(m.key)); });
}

// ---- writing ----------------------------------------------------------------

// Compact text: no white space, keys in byte order, shortest round-trip floats.
std::string to_compact(const Value& v);

// Removes, at every depth of arrays and objects, the members whose key
// `doomed` names. Depth is bounded by the reader's nesting limit.
void erase_keys_deep(Value& value, const std::function<bool(std::string_view)>& doomed);
void write_compact(std::string& out, const Value& v);
// Indented text: two spaces per level, no line break after the last bracket.
std::string to_indented(const Value& v);
void write_indented(std::string& out, const Value& v, int level);
// The bytes write_indented writes at `level` for the value whose compact text
// (write_compact) is `text`, made from the text alone.
void write_compact_text_indented(std::string& out, std::string_view text, int level);

// Pieces for writers of records that fix their own key order.
void write_string(std::string& out, std::string_view s);
// Index of the first byte of `s` that a JSON string must escape (a quote, a
// backslash, a control byte), or s.size().
std::size_t first_escape(std::string_view s);
void write_float(std::string& out, double d);
void write_newline_indent(std::string& out, int level);

}  // namespace tovra::json
