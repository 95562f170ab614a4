#include "desktop/state/records/server_list.h"

namespace tovra::state {

ServerList::ServerList() {
  // Every empty list shares one block; it lives as long as the process.
  static const std::shared_ptr<const Block> empty = std::make_shared<const Block>(std::vector<TovraServer>{});
  block_ = empty;
}

ServerList::ServerList(std::vector<TovraServer> servers)
    : block_(std::make_shared<const Block>(std::move(servers))) {}

}  // namespace tovra::state
