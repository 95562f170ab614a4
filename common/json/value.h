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
#include <new>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::json {

class Value;
struct Member;
class TextReader;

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
  // What a reader remembers of the last small object that it read at one
  // place: its keys as given and where each goes. Objects that a writer
  // makes one after another (records, outbounds) repeat their key order, and
  // then take the remembered places instead of being ordered again.
  struct KeyOrderMemo {
    std::vector<std::string> keys;
    std::vector<std::uint32_t> from;  // for each place, the member that goes there
    std::vector<char> superseded;     // places left out: the next one repeats their key
    std::vector<std::uint32_t> to;    // for each member as given, its place
    // Each key given once and written without escapes: a reader can match
    // the next object's keys against the text and read each member straight
    // into its place.
    bool direct = false;
  };
  // The same for members moved out of `members` (left moved-from), as a
  // reader gathers them on a stack of its own: small objects take theirs
  // without a second array. `memo` (optional) is consulted and kept up to
  // date; `reuse` (optional) is an empty array whose room the result takes.
  static Object take_members(std::span<Member> members, KeyOrderMemo* memo = nullptr,
                              std::vector<Member>* reuse = nullptr);

  bool operator==(const Object& other) const;

 private:
  // The reader fills members_ in their places as it reads them.
  friend class TextReader;
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  using Kind = json::Kind;

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool) { b_ = b; }
  Value(std::uint64_t n) noexcept : kind_(Kind::Unsigned) { u_ = n; }
  // A signed integer is held as unsigned when it is not negative, as the
  // reader would hold it.
  Value(std::int64_t n) noexcept {
    if (n >= 0) {
      kind_ = Kind::Unsigned;
      u_ = static_cast<std::uint64_t>(n);
    } else {
      kind_ = Kind::Signed;
      i_ = n;
    }
  }
  Value(int n) noexcept : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) noexcept : Value(static_cast<std::uint64_t>(n)) {}
  Value(double d) noexcept : kind_(Kind::Float) { d_ = d; }
  Value(std::string s) noexcept : kind_(Kind::String) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) noexcept : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }

  // As a variant's: a copy or a move is of the same kind, and a moved-from
  // string, array or object is left empty but of its kind.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { auto k = kind(); return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Reading a value as a kind it is not throws std::bad_variant_access.
  bool as_bool() const { return expect(Kind::Bool).b_; }
  std::uint64_t as_unsigned() const { return expect(Kind::Unsigned).u_; }
  std::int64_t as_signed() const { return expect(Kind::Signed).i_; }
  double as_float() const { return expect(Kind::Float).d_; }
  const std::string& as_string() const { return expect(Kind::String).s_; }
  std::string& as_string() { return const_cast<std::string&>(std::as_const(*this).as_string()); }
  const Array& as_array() const { return expect(Kind::Array).a_; }
  Array& as_array() { return const_cast<Array&>(std::as_const(*this).as_array()); }
  const Object& as_object() const { return expect(Kind::Object).o_; }
  Object& as_object() { return const_cast<Object&>(std::as_const(*this).as_object()); }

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
  friend class TextReader;

  const Value& expect(Kind kind) const {
    if (kind_ != kind) [[unlikely]] throw_wrong_kind();
    return *this;
  }
  [[noreturn]] static void throw_wrong_kind();
  // Null again, whatever it held.
  void clear() noexcept {
    if (kind_ >= Kind::String) destroy();
    kind_ = Kind::Null;
  }
  // An empty string, array or object in place of what it held, for the
  // reader to fill where it stands.
  std::string& make_string() noexcept {
    clear();
    new (&s_) std::string();
    kind_ = Kind::String;
    return s_;
  }
  Array& make_array() noexcept {
    clear();
    new (&a_) Array();
    kind_ = Kind::Array;
    return a_;
  }
  Object& make_object() noexcept {
    clear();
    new (&o_) Object();
    kind_ = Kind::Object;
    return o_;
  }
  // Ends the string, array or object held.
  void destroy() noexcept;
  // Takes the kind and contents of `other`, this holding nothing that needs
  // destroying.
  void copy_scalar(const Value& other) noexcept;
  void construct_from(const Value& other);
  void construct_from(Value&& other) noexcept;

  // A tagged union rather than std::variant: the reader builds and frees
  // trees of many thousand values, and a switch on the kind costs less
  // there than the variant's visits.
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Kind kind_ = Kind::Null;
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
