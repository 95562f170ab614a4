#pragma once
// Query parameters of one link, names exactly as decoded, kept as a vector
// sorted by name: a link has a handful of them, and a map would allocate a
// node for each.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::servers {

// Links copied out of a web page often carry "&amp;" for "&". A real "&amp;"
// inside a value would be percent-encoded, so an unencoded one is always a
// separator.
inline std::string unescape_html_separators(std::string_view query) {
  constexpr std::string_view kEscaped = "&amp;";
  std::string out;
  out.reserve(query.size());
  std::size_t pos = 0;
  for (std::size_t hit = query.find(kEscaped); hit != std::string_view::npos; hit = query.find(kEscaped, pos)) {
    out.append(query.substr(pos, hit - pos)).append("&");
    pos = hit + kEscaped.size();
  }
  out.append(query.substr(pos));
  return out;
}

class QueryMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  QueryMap() = default;
  QueryMap(std::initializer_list<value_type> items) {
    for (const value_type& item : items) insert_or_assign(item.first, item.second);
  }
  // Pairs in the order written; a repeated name keeps its last value.
  explicit QueryMap(std::vector<value_type> items) : items_(std::move(items)) {
    // Insertion sort for the usual handful of pairs: stable, and without the
    // buffer std::stable_sort takes; a long query takes std::stable_sort.
    if (items_.size() > kSmall) {
      std::stable_sort(items_.begin(), items_.end(),
                       [](const value_type& a, const value_type& b) { return a.first < b.first; });
    } else {
      for (std::size_t i = 1; i < items_.size(); ++i) {
        if (!(items_[i].first < items_[i - 1].first)) continue;
        value_type moving = std::move(items_[i]);
        std::size_t j = i;
        while (j > 0 && moving.first < items_[j - 1].first) {
          items_[j] = std::move(items_[j - 1]);
          --j;
        }
        items_[j] = std::move(moving);
      }
    }
    // Of each run of one name, the last written wins.
    auto out = items_.begin();
    for (auto it = items_.begin(); it != items_.end();) {
      auto last = it;
      while (last + 1 != items_.end() && (last + 1)->first == it->first) ++last;
      if (out != last) *out = std::move(*last);
      ++out;
      it = last + 1;
    }
    items_.erase(out, items_.end());
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(std::string_view key) const {
    // Names are unique; over a handful, comparing lengths first beats a
    // binary search of byte-wise comparisons.
    if (items_.size() <= kSmall) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first.size() == key.size() && std::string_view(it->first) == key) return it;
      }
      return items_.end();
    }
    const auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  void insert_or_assign(std::string key, std::string value) {
    const auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      items_.insert(it, value_type(std::move(key), std::move(value)));
    }
  }
  bool operator==(const QueryMap&) const = default;

  std::string& operator[](std::string_view key) {
    auto it = lower_bound(key);
    if (it == items_.end() || it->first != key) it = items_.insert(it, value_type(std::string(key), std::string()));
    return it->second;
  }

 private:
  static constexpr std::size_t kSmall = 16;

  template <class Items>
  static auto lower_bound_in(Items& items, std::string_view key) {
    return std::lower_bound(items.begin(), items.end(), key,
                            [](const value_type& item, std::string_view k) { return std::string_view(item.first) < k; });
  }
  const_iterator lower_bound(std::string_view key) const { return lower_bound_in(items_, key); }
  std::vector<value_type>::iterator lower_bound(std::string_view key) { return lower_bound_in(items_, key); }

  std::vector<value_type> items_;
};

}  // namespace tovra::servers
