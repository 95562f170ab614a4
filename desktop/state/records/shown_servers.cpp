#include "desktop/state/records/shown_servers.h"

#include <algorithm>
#include <optional>
#include <string>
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
  // Written from the records at each call: a text of the whole list kept
  // beside them would cost more memory than they do.
  auto filled = servers.filled().begin();
  const auto filled_end = servers.filled().end();
  out += '[';
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += ',';
    const TovraServer& s = servers.stored()[i];
    if (filled != filled_end && filled->index == i) {
      write_server_compact(out, s, filled->ping, filled->available);
      ++filled;
    } else {
      write_server_compact(out, s, s.ping, s.available);
    }
  }
  out += ']';
}

void write_server_compact(std::string& out, const ShownServers& servers, std::size_t i) {
  const ShownServers::Ping shown = servers.ping_at(i);
  write_server_compact(out, servers.stored()[i], shown.ping, shown.available);
}

namespace {

bool same_ping(const ShownServers::Ping& a, const ShownServers::Ping& b) {
  return a.ping == b.ping && a.available == b.available;
}

// Whether the stored records write the same compact text: the page holds
// the text, so records that differ only in what no text shows (the parts
// that are not keys) are the same to it.
bool same_record_text(const TovraServer& a, const TovraServer& b, std::string& text_a, std::string& text_b) {
  text_a.clear();
  text_b.clear();
  write_server_compact(text_a, a, a.ping, a.available);
  write_server_compact(text_b, b, b.ping, b.available);
  return text_a == text_b;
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
    std::string text_a;
    std::string text_b;
    for (std::size_t i = 0; i < common; ++i) {
      if (!same_record_text(before.stored()[i], after.stored()[i], text_a, text_b) || differs(i)) {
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
