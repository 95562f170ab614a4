#include "desktop/state/records/shown_servers.h"

#include <algorithm>
#include <optional>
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

void write_server_compact(std::string& out, const ShownServers& servers, std::size_t i) {
  const CompactServersText& compact = servers.stored().compact();
  const std::string_view text = compact.text;
  const auto [begin, end] = compact.server_spans[i];
  const auto [ping_begin, ping_end] = compact.ping_spans[i];
  out.append(text.substr(begin, ping_begin - begin));
  const ShownServers::Ping shown = servers.ping_at(i);
  write_compact_ping_part(out, shown.ping, shown.available);
  out.append(text.substr(ping_end, end - ping_end));
}

namespace {

bool same_ping(const ShownServers::Ping& a, const ShownServers::Ping& b) {
  return a.ping == b.ping && a.available == b.available;
}

std::string_view record_text(const CompactServersText& compact, std::size_t i) {
  const auto [begin, end] = compact.server_spans[i];
  return std::string_view(compact.text).substr(begin, end - begin);
}

}  // namespace

std::optional<std::vector<std::size_t>> changed_servers(const ShownServers& before, const ShownServers& after,
                                                        std::size_t limit) {
  const std::size_t common = std::min(before.size(), after.size());
  if (after.size() - common > limit) return std::nullopt;
  std::vector<std::size_t> changed;
  const auto differs = [&](std::size_t i) { return !same_ping(before.ping_at(i), after.ping_at(i)); };
  if (before.stored().shares(after.stored())) {
    // The same stored servers: only where either side fills a ping can the
    // shown ones differ. Both fill lists are in ascending index order.
    const std::vector<ShownPing>& a = before.filled();
    const std::vector<ShownPing>& b = after.filled();
    std::size_t ia = 0;
    std::size_t ib = 0;
    while (ia < a.size() || ib < b.size()) {
      std::size_t i = 0;
      if (ib == b.size() || (ia < a.size() && a[ia].index < b[ib].index)) {
        i = a[ia++].index;
      } else if (ia == a.size() || b[ib].index < a[ia].index) {
        i = b[ib++].index;
      } else {
        i = a[ia].index;
        ++ia;
        ++ib;
      }
      if (i < common && differs(i)) {
        changed.push_back(i);
        if (changed.size() > limit) return std::nullopt;
      }
    }
  } else {
    const CompactServersText& a = before.stored().compact();
    const CompactServersText& b = after.stored().compact();
    for (std::size_t i = 0; i < common; ++i) {
      if (record_text(a, i) != record_text(b, i) || differs(i)) {
        changed.push_back(i);
        if (changed.size() > limit) return std::nullopt;
      }
    }
  }
  for (std::size_t i = common; i < after.size(); ++i) changed.push_back(i);
  if (changed.size() > limit) return std::nullopt;
  return changed;
}

}  // namespace tovra::state
