#include "common/json/value.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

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

Object Object::copy_with_room(std::size_t extra) const {
  Object out;
  out.members_.reserve(members_.size() + extra);
  out.members_.insert(out.members_.end(), members_.begin(), members_.end());
  return out;
}

Object Object::from_members(std::vector<Member> members) {
  const auto key_less = [](const Member& a, const Member& b) { return std::string_view(a.key) < std::string_view(b.key); };
  const auto key_greater = [](const Member& a, const Member& b) { return std::string_view(b.key) < std::string_view(a.key); };
  Object out;
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !key_less(a, b);
      }) == members.end()) {
    out.members_ = std::move(members);  // ascending, each key once: the common case
    return out;
  }
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !key_greater(a, b);
      }) == members.end()) {
    std::reverse(members.begin(), members.end());
    out.members_ = std::move(members);
    return out;
  }
  // Any other order: a radix sort (stable, one pass per byte that is not
  // the same in every key) of each key's first sixteen bytes with its
  // position, read once in order; the few runs whose first sixteen bytes
  // agree are then ordered by their whole keys. Each member is moved once
  // into its place. Of equal keys the last given is kept, as set() would.
  struct Slot {
    std::uint64_t head;
    std::uint64_t next;
    std::uint32_t index;
  };
  const std::size_t n = members.size();
  std::vector<Slot> order(n), spare(n);
  const auto bytes_at = [](std::string_view key, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t b = from; b < from + 8; ++b) v = (v << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    return v;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = members[i].key;
    order[i] = {bytes_at(key, 0), bytes_at(key, 8), static_cast<std::uint32_t>(i)};
  }
  // Every pass's counts in one read: 16 digits, 256 values each.
  std::vector<std::size_t> counts(16 * 257, 0);
  for (const Slot& e : order) {
    for (int pass = 0; pass < 16; ++pass) {
      const std::uint64_t word = pass < 8 ? e.next : e.head;
      ++counts[static_cast<std::size_t>(pass) * 257 + ((word >> ((pass % 8) * 8)) & 0xff) + 1];
    }
  }
  for (int pass = 0; pass < 16; ++pass) {
    std::size_t* count = counts.data() + static_cast<std::size_t>(pass) * 257;
    if (std::find(count + 1, count + 257, n) != count + 257) continue;  // the same byte in every key
    const bool in_next = pass < 8;
    const int shift = (pass % 8) * 8;
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (const Slot& e : order) spare[count[((in_next ? e.next : e.head) >> shift) & 0xff]++] = e;
    order.swap(spare);
  }
  const auto same_start = [](const Slot& a, const Slot& b) { return a.head == b.head && a.next == b.next; };
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && same_start(order[j], order[i])) ++j;
    if (j - i > 1) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                       [&](const Slot& a, const Slot& b) { return members[a.index].key < members[b.index].key; });
    }
    i = j;
  }
  out.members_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && same_start(order[i], order[i + 1]) &&
        members[order[i + 1].index].key == members[order[i].index].key) {
      continue;
    }
    out.members_.push_back(std::move(members[order[i].index]));
  }
  return out;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

void Object::erase_if(const std::function<bool(std::string_view)>& doomed) {
  std::erase_if(members_, [&](const Member& m) { return doomed(m.key); });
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

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace tovra::json
