#pragma once
// ServerList: the server list as the state keeps it, an immutable value that
// every snapshot, checkpoint and persist shares. Copying one copies a
// pointer; a writer builds a new vector and installs it.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/state/records/server.h"

namespace tovra::state {

class ServerList {
 public:
  using value_type = TovraServer;
  using const_iterator = std::vector<TovraServer>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  ServerList();
  ServerList(std::vector<TovraServer> servers);  // NOLINT(google-explicit-constructor): installs a new list
  ServerList(std::initializer_list<TovraServer> servers) : ServerList(std::vector<TovraServer>(servers)) {}
  // No move operations on purpose: a moved-from list stays a valid list.
  ServerList(const ServerList&) = default;
  ServerList& operator=(const ServerList&) = default;

  const std::vector<TovraServer>& items() const { return block_->servers; }
  // Readers that take the vector keep working.
  operator const std::vector<TovraServer>&() const { return items(); }  // NOLINT(google-explicit-constructor)
  // A writer's starting point: a copy it may change and install again.
  std::vector<TovraServer> to_vector() const { return items(); }

  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const TovraServer& operator[](std::size_t i) const { return items()[i]; }
  const TovraServer& front() const { return items().front(); }
  const TovraServer& back() const { return items().back(); }

  // Whether both are the same installed list (not merely equal ones).
  bool shares(const ServerList& other) const { return block_ == other.block_; }

  friend bool operator==(const ServerList& a, const ServerList& b) { return a.shares(b) || a.items() == b.items(); }
  friend bool operator==(const ServerList& a, const std::vector<TovraServer>& b) { return a.items() == b; }

 private:
  struct Block {
    explicit Block(std::vector<TovraServer> s) : servers(std::move(s)) {}
    const std::vector<TovraServer> servers;
  };
  std::shared_ptr<const Block> block_;
};

}  // namespace tovra::state
