#include "common/json/value.h"

#include <algorithm>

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
