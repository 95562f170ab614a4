#include "common/json/value.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <new>
#include <utility>
#include <variant>

namespace tovra::json {

namespace {
auto lower_bound_key(const std::vector<Member>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) set(m.key, m.value);
}

const Value* Object::find(std::string_view key) const {
  // Most objects are small: comparing lengths and first bytes before whole
  // keys beats a binary search.
  if (members_.size() <= 16) {
    if (key.empty()) {
      for (const Member& m : members_) {
        if (m.key.empty()) return &m.value;
      }
      return nullptr;
    }
    for (const Member& m : members_) {
      if (m.key.size() == key.size() && m.key[0] == key[0] && std::string_view(m.key) == key) return &m.value;
    }
    return nullptr;
  }
  auto it = lower_bound_key(members_, key);
  return (it != members_.end() && it->key == key) ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Object::set(std::string key, Value value) {
  // Readers add keys mostly in order; appending is the common case.
  if (members_.empty() || std::string_view(members_.back().key) < std::string_view(key)) {
    return members_.emplace_back(std::move(key), std::move(value)).value;
  }
  auto pos = std::lower_bound(members_.begin(), members_.end(), std::string_view(key),
                              [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (pos != members_.end() && pos->key == key) {
    pos->value = std::move(value);
    return pos->value;
  }
  return members_.insert(pos, Member{std::move(key), std::move(value)})->value;
}

namespace {

// The ordering of members given in any order: a radix sort (stable, one
// pass per byte that is not the same in every key) of each key's first
// sixteen bytes with its position, read once in order; the few runs whose
// first sixteen bytes agree are then ordered by their whole keys. Each
// member is then moved once into its place. Of equal keys the last given is
// kept, as set() would.

// A key's first sixteen bytes as two words, and where the member stands.
struct Slot {
  std::uint64_t head;
  std::uint64_t next;
  std::uint32_t index;
};

// One byte position of the sort: in which word, at which shift.
struct Digit {
  bool in_next;
  int shift;
};

// Eight bytes of the key from `from` (zeros past its end), the first the
// most significant.
std::uint64_t bytes_at(std::string_view key, std::size_t from) {
  unsigned char b[8] = {};
  if (from < key.size()) std::memcpy(b, key.data() + from, std::min<std::size_t>(8, key.size() - from));
  return (std::uint64_t{b[0]} << 56) | (std::uint64_t{b[1]} << 48) | (std::uint64_t{b[2]} << 40) |
         (std::uint64_t{b[3]} << 32) | (std::uint64_t{b[4]} << 24) | (std::uint64_t{b[5]} << 16) |
         (std::uint64_t{b[6]} << 8) | std::uint64_t{b[7]};
}

bool same_start(const Slot& a, const Slot& b) { return a.head == b.head && a.next == b.next; }

std::vector<Slot> read_slots(const std::vector<Member>& members) {
  std::vector<Slot> slots(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view key = members[i].key;
    slots[i] = Slot{bytes_at(key, 0), bytes_at(key, 8), static_cast<std::uint32_t>(i)};
  }
  return slots;
}

// The byte positions that differ between keys, least significant first (the
// second word's bytes, then the first's): only those need a pass.
std::vector<Digit> differing_digits(const std::vector<Slot>& slots) {
  std::uint64_t head_or = 0, head_and = ~std::uint64_t{0}, next_or = 0, next_and = ~std::uint64_t{0};
  for (const Slot& e : slots) {
    head_or |= e.head;
    head_and &= e.head;
    next_or |= e.next;
    next_and &= e.next;
  }
  std::vector<Digit> digits;
  for (int pass = 0; pass < 16; ++pass) {
    const bool in_next = pass < 8;
    const int shift = (pass % 8) * 8;
    const std::uint64_t differ = in_next ? (next_or ^ next_and) : (head_or ^ head_and);
    if (((differ >> shift) & 0xff) != 0) digits.push_back({in_next, shift});
  }
  return digits;
}

// Least significant digit first; every pass's counts are taken in one read,
// 256 values each.
void radix_sort(std::vector<Slot>& order, const std::vector<Digit>& digits) {
  std::vector<Slot> spare(order.size());
  std::vector<std::size_t> counts(digits.size() * 257, 0);
  for (const Slot& e : order) {
    for (std::size_t d = 0; d < digits.size(); ++d) {
      const std::uint64_t word = digits[d].in_next ? e.next : e.head;
      ++counts[d * 257 + ((word >> digits[d].shift) & 0xff) + 1];
    }
  }
  for (std::size_t d = 0; d < digits.size(); ++d) {
    std::size_t* count = counts.data() + d * 257;
    const bool in_next = digits[d].in_next;
    const int shift = digits[d].shift;
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (const Slot& e : order) spare[count[((in_next ? e.next : e.head) >> shift) & 0xff]++] = e;
    order.swap(spare);
  }
}

// Runs that agree in their first sixteen bytes, ordered by their whole keys.
void order_equal_starts(std::vector<Slot>& order, const std::vector<Member>& members) {
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && same_start(order[j], order[i])) ++j;
    if (j - i > 1) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                       [&](const Slot& a, const Slot& b) { return members[a.index].key < members[b.index].key; });
    }
    i = j;
  }
}

// Whether a key stands twice in the sorted order.
bool has_repeated_key(const std::vector<Slot>& order, const std::vector<Member>& members) {
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (same_start(order[i], order[i + 1]) && members[order[i + 1].index].key == members[order[i].index].key) {
      return true;
    }
  }
  return false;
}

void prefetch_member(const std::vector<Member>& members, std::uint32_t i) {
#if defined(__GNUC__)
  const char* at = reinterpret_cast<const char*>(&members[i]);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(Member) - 1);
#else
  (void)members;
  (void)i;
#endif
}

// The members are put in their places where they are, one cycle of the
// permutation at a time: no second array of members to fill (and to take
// fresh memory for), and no moved-from members left to destroy. `from`
// names, for each place, the member that goes there; it is small enough to
// stay in cache, so the walk reads it ahead and asks for the members it will
// move before it needs them.
void permute_in_place(std::vector<Member>& members, std::span<std::uint32_t> from) {
  constexpr std::uint32_t kPlaced = UINT32_MAX;
  constexpr int kAhead = 8;
  for (std::size_t start = 0; start < members.size(); ++start) {
    if (from[start] == kPlaced) continue;
    if (from[start] == start) {
      from[start] = kPlaced;
      continue;
    }
    std::uint32_t ahead = from[start];
    for (int k = 0; k < kAhead && ahead != start; ++k) {
      prefetch_member(members, ahead);
      ahead = from[ahead];
    }
    Member held = std::move(members[start]);
    std::size_t to = start;
    for (;;) {
      const std::uint32_t source = from[to];
      from[to] = kPlaced;
      if (source == start) {
        members[to] = std::move(held);
        break;
      }
      if (ahead != start && from[ahead] != kPlaced) {
        prefetch_member(members, ahead);
        ahead = from[ahead];
      }
      members[to] = std::move(members[source]);
      to = source;
    }
  }
}

// Equal keys sit together in the order given: the last one stays.
void keep_last_of_equal_keys(std::vector<Member>& members) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

void sort_members(std::vector<Member>& members) {
  std::vector<Slot> order = read_slots(members);
  radix_sort(order, differing_digits(order));
  order_equal_starts(order, members);
  const bool repeated = has_repeated_key(order, members);
  std::vector<std::uint32_t> from(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) from[i] = order[i].index;
  std::vector<Slot>().swap(order);
  permute_in_place(members, from);
  if (repeated) keep_last_of_equal_keys(members);
}

// Objects as writers make them (a server's outbound, a record) have a few
// dozen members at most; below this size the radix sort's tables (257
// counters per differing byte, zeroed for every object) cost more than
// comparing whole keys, so those are ordered by insertion on the stack.
constexpr std::size_t kSmallObject = 32;

// Byte order of keys; most keys of one object already differ in their first
// byte, which spares the call to compare them whole.
inline bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Whether the keys of `members` are those `memo` holds, in the same order.
bool same_keys(std::span<const Member> members, const Object::KeyOrderMemo& memo) {
  if (memo.keys.size() != members.size()) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != memo.keys[i]) return false;
  }
  return true;
}

// Remembers the keys of `members` in `memo`, `from` and `superseded` already
// worked out: where each member goes, and whether a reader may match the next
// object's keys in the text.
void remember_order(std::span<const Member> members, Object::KeyOrderMemo& memo) {
  const std::size_t n = members.size();
  memo.keys.resize(n);
  memo.to.resize(n);
  bool direct = true;
  for (std::size_t i = 0; i < n; ++i) {
    memo.keys[i] = members[i].key;
    direct = direct && first_escape(members[i].key) == members[i].key.size();
  }
  for (std::size_t place = 0; place < n; ++place) {
    direct = direct && !memo.superseded[place];
    memo.to[memo.from[place]] = static_cast<std::uint32_t>(place);
  }
  memo.direct = direct;
}

// The members of a small object moved out of `members` into `out` in key
// order: a stable insertion sort of their places, so that of equal keys the
// last given is the one kept. Each member moves once, straight into its place.
void take_small_members(std::span<Member> members, std::vector<Member>& out, Object::KeyOrderMemo* memo) {
  const std::size_t n = members.size();
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = key_before(members[i - 1].key, members[i].key);
  if (ascending) {
    if (memo && n > 0 && !same_keys(members, *memo)) {
      memo->from.resize(n);
      memo->superseded.assign(n, 0);
      for (std::size_t i = 0; i < n; ++i) memo->from[i] = static_cast<std::uint32_t>(i);
      remember_order(members, *memo);
    }
    out.reserve(n);
    for (Member& m : members) out.push_back(std::move(m));
    return;
  }
  Object::KeyOrderMemo local;
  Object::KeyOrderMemo& order = memo ? *memo : local;
  if (!memo || !same_keys(members, *memo)) {
    order.from.resize(n);
    order.superseded.resize(n);
    std::uint32_t* from = order.from.data();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t j = static_cast<std::uint32_t>(i);
      while (j > 0 && key_before(members[i].key, members[from[j - 1]].key)) {
        from[j] = from[j - 1];
        --j;
      }
      from[j] = static_cast<std::uint32_t>(i);
    }
    // A place whose key the next one repeats is left out; decided before any
    // member moves, since a moved key no longer reads as it was.
    for (std::size_t i = 0; i < n; ++i) {
      order.superseded[i] = i + 1 < n && members[from[i]].key == members[from[i + 1]].key;
    }
    if (memo) remember_order(members, *memo);
  }
  out.reserve(n - static_cast<std::size_t>(std::count(order.superseded.begin(), order.superseded.end(), 1)));
  for (std::size_t i = 0; i < n; ++i) {
    if (!order.superseded[i]) out.push_back(std::move(members[order.from[i]]));
  }
}

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  const auto key_less = [](const Member& a, const Member& b) { return key_before(a.key, b.key); };
  const auto key_greater = [](const Member& a, const Member& b) { return key_before(b.key, a.key); };
  const auto ordered_by = [&](auto before) {
    return std::adjacent_find(members.begin(), members.end(),
                              [&](const Member& a, const Member& b) { return !before(a, b); }) == members.end();
  };
  Object out;
  if (ordered_by(key_less)) {
    out.members_ = std::move(members);  // ascending, each key once: the common case
    return out;
  }
  if (members.size() <= kSmallObject) {
    take_small_members(members, out.members_, nullptr);
    return out;
  }
  if (ordered_by(key_greater)) {
    std::reverse(members.begin(), members.end());
  } else {
    sort_members(members);
  }
  out.members_ = std::move(members);
  return out;
}

Object Object::take_members(std::span<Member> members, KeyOrderMemo* memo, std::vector<Member>* reuse) {
  if (members.size() > kSmallObject) {
    return from_members(std::vector<Member>(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
  }
  Object out;
  if (reuse) out.members_ = std::move(*reuse);
  take_small_members(members, out.members_, memo);
  return out;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

void erase_keys_deep(Value& value, const std::function<bool(std::string_view)>& doomed) {
  if (value.is_array()) {
    for (Value& item : value.as_array()) erase_keys_deep(item, doomed);
  } else if (value.is_object()) {
    value.as_object().erase_if(doomed);
    for (Member& m : value.as_object()) erase_keys_deep(m.value, doomed);
  }
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

void Value::throw_wrong_kind() { throw std::bad_variant_access(); }

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: o_.~Object(); break;
    default: break;
  }
}

void Value::copy_scalar(const Value& other) noexcept {
  switch (other.kind_) {
    case Kind::Bool: b_ = other.b_; break;
    case Kind::Unsigned: u_ = other.u_; break;
    case Kind::Signed: i_ = other.i_; break;
    case Kind::Float: d_ = other.d_; break;
    default: break;
  }
}

void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::String: new (&s_) std::string(other.s_); break;
    case Kind::Array: new (&a_) Array(other.a_); break;
    case Kind::Object: new (&o_) Object(other.o_); break;
    default: copy_scalar(other); break;
  }
  kind_ = other.kind_;
}

void Value::construct_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::String: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::Array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::Object: new (&o_) Object(std::move(other.o_)); break;
    default: copy_scalar(other); break;
  }
  kind_ = other.kind_;
}

Value::Value(const Value& other) { construct_from(other); }

Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  if (kind_ == other.kind_) {
    switch (kind_) {
      case Kind::String: s_ = other.s_; return *this;
      case Kind::Array: a_ = other.a_; return *this;
      case Kind::Object: o_ = other.o_; return *this;
      default: copy_scalar(other); return *this;
    }
  }
  // A copy first: `other` may be held inside this value.
  Value copy(other);
  return *this = std::move(copy);
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ == other.kind_) {
    switch (kind_) {
      case Kind::String: s_ = std::move(other.s_); return *this;
      case Kind::Array: a_ = std::move(other.a_); return *this;
      case Kind::Object: o_ = std::move(other.o_); return *this;
      default: copy_scalar(other); return *this;
    }
  }
  if (kind_ >= Kind::String) {
    // `other` may be held inside this value: take it out before this ends.
    Value taken(std::move(other));
    destroy();
    kind_ = Kind::Null;
    construct_from(std::move(taken));
    return *this;
  }
  construct_from(std::move(other));
  return *this;
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == other.b_;
    case Kind::Unsigned: return u_ == other.u_;
    case Kind::Signed: return i_ == other.i_;
    case Kind::Float: return d_ == other.d_;
    case Kind::String: return s_ == other.s_;
    case Kind::Array: return a_ == other.a_;
    case Kind::Object: return o_ == other.o_;
  }
  return false;
}

}  // namespace tovra::json
