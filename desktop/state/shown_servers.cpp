#include "desktop/state/shown_servers.h"

#include <algorithm>
#include <string_view>

namespace tovra::state {

ShownServers::Ping ShownServers::ping_at(std::size_t i) const {
  const auto it = std::lower_bound(filled_.begin(), filled_.end(), i,
                                   [](const ShownPing& p, std::size_t index) { return p.index < index; });
  if (it != filled_.end() && it->index == i) return {it->ping, it->available};
  const TovraServer& s = stored_[i];
  return {s.ping, s.available};
}

TovraServer ShownServers::operator[](std::size_t i) const {
  TovraServer s = stored_[i];
  const Ping shown = ping_at(i);
  s.ping = shown.ping;
  s.available = shown.available;
  return s;
}

std::vector<TovraServer> ShownServers::to_vector() const {
  std::vector<TovraServer> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

void write_servers_compact(std::string& out, const ShownServers& servers) {
  const CompactServersText& compact = servers.stored().compact();
  const std::string_view text = compact.text;
  std::size_t copied = 0;
  for (const ShownPing& p : servers.filled()) {
    const auto [begin, end] = compact.ping_spans[p.index];
    out.append(text.substr(copied, begin - copied));
    write_compact_ping_part(out, p.ping, p.available);
    copied = end;
  }
  out.append(text.substr(copied));
}

}  // namespace tovra::state
