#pragma once
// Tag -> number lookups for the checks over a provider graph, which has
// thousands of tags and several lookups per tag: an open-addressing table of
// views into strings that outlive it, no allocation per tag.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tovra::coreconfig {

class TagNumbers {
 public:
  explicit TagNumbers(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected + expected / 2) capacity *= 2;
    slots_.resize(capacity);
  }

  // The number stored for `tag`, or null.
  const std::size_t* find(std::string_view tag) const {
    const std::size_t hash = hash_of(tag);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return nullptr;
      if (slot.hash == hash && slot.key() == tag) return &slot.number;
    }
  }
  bool contains(std::string_view tag) const { return find(tag) != nullptr; }

  // Adds `tag` with `number` when it is new; false (number unchanged) when
  // it is already there.
  bool insert(std::string_view tag, std::size_t number) { return put(tag, number, false); }
  // Adds `tag` or replaces its number.
  void assign(std::string_view tag, std::size_t number) { put(tag, number, true); }

 private:
  // An empty slot has no data; an empty tag points at kEmpty.
  struct Slot {
    std::size_t hash = 0;
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t number = 0;
    std::string_view key() const { return {data, size}; }
  };
  static constexpr char kEmpty[] = "";

  static std::size_t hash_of(std::string_view tag) { return std::hash<std::string_view>{}(tag); }
  std::size_t mask() const { return slots_.size() - 1; }

  bool put(std::string_view tag, std::size_t number, bool replace) {
    // At most two thirds full, so that probe runs stay short.
    if ((size_ + 1) * 3 > slots_.size() * 2) grow();
    const std::size_t hash = hash_of(tag);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot = Slot{hash, tag.data() != nullptr ? tag.data() : kEmpty, tag.size(), number};
        ++size_;
        return true;
      }
      if (slot.hash == hash && slot.key() == tag) {
        if (replace) slot.number = number;
        return false;
      }
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.data == nullptr) continue;
      for (std::size_t i = slot.hash & mask();; i = (i + 1) & mask()) {
        if (slots_[i].data == nullptr) {
          slots_[i] = slot;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace tovra::coreconfig
