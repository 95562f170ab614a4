#include "desktop/state/records/server_list.h"

namespace tovra::state {

ServerList::ServerList() {
  // Every empty list shares one block; it lives as long as the process.
  static const std::shared_ptr<const Block> empty = std::make_shared<const Block>(std::vector<TovraServer>{});
  block_ = empty;
}

ServerList::ServerList(std::vector<TovraServer> servers)
    : block_(std::make_shared<const Block>(std::move(servers))) {}

const CompactServersText& ServerList::compact() const {
  std::call_once(block_->text_once, [this] {
    write_servers_compact(block_->text.text, block_->servers, &block_->text.ping_spans, &block_->text.server_spans);
  });
  return block_->text;
}

}  // namespace tovra::state
