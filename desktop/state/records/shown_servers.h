#pragma once
// ShownServers: the server list as a snapshot shows it. The stored list is
// shared, never copied; the pings of the last fastest measurement, for the
// servers without one of their own, lie beside it and are applied when the
// list is read or written.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/state/records/server_list.h"

namespace tovra::state {

// The ping and availability shown for the server at `index`.
struct ShownPing {
  std::size_t index = 0;
  std::uint64_t ping = 0;
  bool available = true;
  bool operator==(const ShownPing&) const = default;
};

class ShownServers {
 public:
  ShownServers() = default;
  // `filled` in ascending index order, each index below `stored.size()`.
  ShownServers(ServerList stored, std::vector<ShownPing> filled)
      : stored_(std::move(stored)), filled_(std::move(filled)) {}

  const ServerList& stored() const { return stored_; }
  const std::vector<ShownPing>& filled() const { return filled_; }

  std::size_t size() const { return stored_.size(); }
  bool empty() const { return stored_.empty(); }

  struct Ping {
    std::optional<std::uint64_t> ping;
    bool available = true;
  };
  // The shown ping of server `i`, without copying the server.
  Ping ping_at(std::size_t i) const;
  // A copy of server `i` as shown.
  TovraServer operator[](std::size_t i) const;
  std::vector<TovraServer> to_vector() const;

  // Yields copies as shown; for the rare readers that want whole records.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TovraServer;
    using reference = TovraServer;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const ShownServers* owner, std::size_t i) : owner_(owner), i_(i) {}
    TovraServer operator*() const { return (*owner_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const ShownServers* owner_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = TovraServer;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const ShownServers& a, const std::vector<TovraServer>& b) { return a.to_vector() == b; }

 private:
  ServerList stored_;
  std::vector<ShownPing> filled_;
};

// Appends the compact text of the list as shown: the stored list's text,
// made once per list, with the filled pings written over the stored ones.
void write_servers_compact(std::string& out, const ShownServers& servers);
// Appends the compact text of server `i` as shown, taken from that text.
void write_server_compact(std::string& out, const ShownServers& servers, std::size_t i);

// The indices, ascending, of the servers of `after` that are not shown as
// they were in `before`: those whose record or shown ping differs, and those
// past the end of `before`. Nothing when more than `limit` differ. Lists
// that share their stored servers are compared by their pings alone.
std::optional<std::vector<std::size_t>> changed_servers(const ShownServers& before, const ShownServers& after,
                                                        std::size_t limit);

}  // namespace tovra::state
