/*
 * Collects what the interface shows into one AppSnapshot and writes it as JSON. build_snapshot
 * questions the runtime and the platform first, without the data lock, then fills the rest from
 * the data record in a single hold of that lock, with the latency cache locked inside it. One pass
 * over the servers yields the figures and the missing pings, which are kept beside the stored
 * list. Serialising needs only the finished snapshot and takes no lock.
 */
#include "desktop/state/store/snapshot.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/json/object_writer.h"
#include "common/text/path_text.h"
#include "desktop/state/records/record_io.h"
#include "desktop/state/store/durable.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::state {

namespace {

// Pings from this value up count as unreachable, so the largest measured ping is 9998.
constexpr std::uint64_t kPingUnreachable = 9999;
// Turns byte totals into estimated packet counts: 12000 bytes are shown as 10 packets.
constexpr std::uint64_t kBytesPerPacket = 1200;
// The guesses only size the reservation in serialize_snapshot; a wrong one costs memory or another
// allocation, not correctness.
constexpr std::size_t kFixedPartGuess = 8 * 1024;
constexpr std::size_t kFilledPingGuess = 16;  // longer than the stored null

// About the length of the list's compact text.
std::size_t servers_text_guess(const ShownServers& servers) {
  // The size guess of a stored server knows nothing of the pings filled in beside the list, so
  // they are added here.
  std::size_t n = servers.filled().size() * kFilledPingGuess;
  for (const TovraServer& s : servers.stored()) n += compact_record_size_guess(s);
  return n;
}

// Both 0 and 9999 fall outside, which keeps them out of the average and the choice of the fastest
// server.
bool is_measured_ping(std::uint64_t ms) { return ms >= 1 && ms < kPingUnreachable; }

std::optional<std::string> existing_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be queried is treated as one that
  // does not exist.
  if (path.empty() || !std::filesystem::exists(path, ec)) return std::nullopt;
  Result<std::string> text = text::path_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Least measured latency; ties go to the byte-wise smaller id.
const std::pair<std::string, std::uint64_t>* pick_fastest(const FastestCache& cache) {
  // Points into the cache, so it may be used only while the cache lock is held; it stays null when
  // no entry is measured. With b at 40 and a at 40 the result is a, whatever the order of the
  // entries.
  const std::pair<std::string, std::uint64_t>* best = nullptr;
  for (const auto& entry : cache.latencies) {
    if (!is_measured_ping(entry.second)) continue;
    if (!best || entry.second < best->second || (entry.second == best->second && entry.first < best->first)) {
      best = &entry;
    }
  }
  return best;
}

// What the snapshot shows of the list, in one pass over it: the pings
// missing from the list that `latency_by_id` has (beside the stored list,
// which stays as it is), the figures over the pings as shown, the fastest
// server and whether any server carries provider routing data.
struct ListFacts {
  std::vector<ShownPing> filled;
  bool provider_route_ready = false;
};
// Adds to the counters in `stats`, which must therefore come in fresh: the average divides by
// pinged_servers and would be wrong with an earlier count in it.
ListFacts scan_servers(const std::vector<TovraServer>& servers,
                       const std::unordered_map<std::string_view, std::uint64_t>& latency_by_id,
                       const std::optional<std::pair<std::string, std::uint64_t>>& fastest, RuntimeStats& stats) {
  ListFacts facts;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const TovraServer& s = servers[i];
    if (!facts.provider_route_ready && (!s.provider_route.is_null() || !s.provider_rule_set.is_null())) {
      facts.provider_route_ready = true;
    }
    // The winner is named only if it is still in the list; otherwise the three fields stay empty.
    // Its ping is the cached one, even where the server has a stored ping.
    if (fastest && !stats.fastest_server_id && s.id == fastest->first) {
      stats.fastest_server_id = s.id;
      stats.fastest_server_name = s.name;
      stats.fastest_ping = fastest->second;
    }
    std::optional<std::uint64_t> ping = s.ping;
    bool available = s.available;
    // A stored ping wins; the cached latency only fills a gap.
    if (!ping && !latency_by_id.empty()) {
      if (const auto it = latency_by_id.find(s.id); it != latency_by_id.end()) {
        const std::uint64_t ms = it->second;
        // Brings the cached value into the range 1 to 9999: 0 becomes 1 and so counts as measured,
        // 42 stays, and 12000 becomes 9999 and marks the server unavailable.
        ping = ms == 0 ? 1 : (ms >= kPingUnreachable ? kPingUnreachable : ms);
        available = *ping < kPingUnreachable;
        // The entry refers to its server by position, so it is valid only with this same list in
        // this order.
        facts.filled.push_back({i, *ping, available});
      }
    }
    // A server with no ping from either source counts neither as pinged nor as available, even if
    // its available flag is set.
    if (!ping) continue;
    if (is_measured_ping(*ping)) {
      ++stats.pinged_servers;
      sum += *ping;
    }
    if (available && *ping < kPingUnreachable) ++stats.available_servers;
  }
  // Whole milliseconds, rounded down: 40 and 45 give 42. With nothing measured the average stays
  // absent, and a division by zero is avoided.
  if (stats.pinged_servers > 0) stats.average_ping = sum / stats.pinged_servers;
  return facts;
}

void write_stats(std::string& out, const RuntimeStats& s) {
  json::ObjectWriter w(out, -1);
  w.number("uptime_seconds", s.uptime_seconds);
  w.number("reconnect_attempts", s.reconnect_attempts);
  w.number("pinged_servers", s.pinged_servers);
  w.number("available_servers", s.available_servers);
  w.optional_number("average_ping", s.average_ping);
  w.optional_string("fastest_server_id", s.fastest_server_id);
  w.optional_string("fastest_server_name", s.fastest_server_name);
  w.optional_number("fastest_ping", s.fastest_ping);
  w.number("upload_bytes", s.upload_bytes);
  w.number("download_bytes", s.download_bytes);
  w.number("active_connections", s.active_connections);
  w.number("tx_packets", s.tx_packets);
  w.number("rx_packets", s.rx_packets);
  w.optional_string("last_stats_error", s.last_stats_error);
  w.finish();
}

}  // namespace

AppSnapshot build_snapshot(AppHandle& app, TovraAppState& state) {
  // The runtime calls take the data lock themselves, so they come first. A
  // snapshot may be built on the interface thread, so the remains of a dead
  // core are stopped elsewhere.
  RuntimeParts stopped = app.runtime.core_status(state);
  if (!stopped.empty()) app.runtime.hand_off_teardown(app, state, std::move(stopped));
  const std::optional<std::string> core_path = existing_path_text(app.runtime.locate_sing_box(app, state));
  // A copy, so the runtime is asked without the data lock.
  const std::optional<TovraServer> selected = state.data.with([](const AppStateData& d) -> std::optional<TovraServer> {
    // No selection and an id missing from the list both give an empty result, and the readiness
    // call below then gets a null server.
    if (!d.selected_server_id) return std::nullopt;
    for (const TovraServer& s : d.servers) {
      if (s.id == *d.selected_server_id) return s;
    }
    return std::nullopt;
  });
  CoreReadiness readiness = app.runtime.core_readiness(app, state, selected ? &*selected : nullptr);
  auto hwid = load_or_create_hwid(state.paths.hwid_file);

  AppSnapshot snap;
  // A failed load does not fail the snapshot; a placeholder is shown instead.
  snap.hwid = hwid ? std::move(*hwid) : std::string(kUnknownHwid);
  snap.admin = platform::is_elevated();
  // Ready means only that the located path exists on disk; the core is not run to find out.
  snap.sing_box_ready = core_path.has_value();
  snap.core_path = core_path;
  snap.found_cores = std::move(readiness.found);
  snap.selected_server_missing_core = std::move(readiness.selected_missing);
  snap.system_locale = platform::user_locale_name();

  // Everything below is read in one hold of the lock, so the connection flags, settings and server
  // list belong to the same moment.
  state.data.with([&](AppStateData& d) {
    RuntimeStats& st = snap.stats;
    // Lock order: data before cache.
    ListFacts facts = state.fastest_cache.with([&](const FastestCache& cache) {
      // The keys are views of strings inside the cache, so the map must not outlive the cache
      // lock.
      std::unordered_map<std::string_view, std::uint64_t> latency_by_id;
      // Cached latencies fill missing pings only under this method. With another one the map stays
      // empty, yet the fastest server is still taken from the cache.
      if (ping_method(d.settings) == PingMethod::http_get) {
        latency_by_id.reserve(cache.latencies.size());
        for (const auto& [id, ms] : cache.latencies) latency_by_id.insert_or_assign(std::string_view(id), ms);
      }
      std::optional<std::pair<std::string, std::uint64_t>> fastest;
      if (const auto* best = pick_fastest(cache)) fastest = *best;
      return scan_servers(d.servers, latency_by_id, fastest, st);
    });
    snap.provider_route_ready = facts.provider_route_ready;
    // Built in the same lock hold as the scan, because the filled pings refer to positions in
    // d.servers.
    snap.servers = ShownServers(d.servers, std::move(facts.filled));

    if (d.connected_at_ms) {
      const std::uint64_t now = state.now_ms();
      // The comparison guards the unsigned subtraction: a clock set back behind the start gives 0
      // instead of a huge number. Connected at 10000 and now 12900 gives 2 seconds.
      st.uptime_seconds = now > *d.connected_at_ms ? (now - *d.connected_at_ms) / 1000 : 0;
    }
    st.reconnect_attempts = d.reconnect_attempts;
    st.upload_bytes = d.upload_bytes;
    st.download_bytes = d.download_bytes;
    st.active_connections = d.active_connections;
    st.tx_packets = d.upload_bytes / kBytesPerPacket;
    st.rx_packets = d.download_bytes / kBytesPerPacket;
    st.last_stats_error = d.last_stats_error;

    snap.connected = d.runtime_up();
    snap.connecting = d.connecting;
    snap.selected_server_id = d.selected_server_id;
    snap.active_server_id = d.active_server_id;
    snap.settings = d.settings;
    // Must be read together with the settings above: save_settings compares the version an edit
    // was based on with the current one.
    snap.settings_version = current_settings_version(d);
    snap.subscription = d.subscription;
    snap.last_error = shown_last_error(d);
  });
  return snap;
}

namespace {

// Without servers the key is left out altogether rather than written as an empty list, so a reader
// can tell "not sent" from "none".
void write_snapshot_object(const AppSnapshot& snap, std::string& out, bool with_servers) {
  json::ObjectWriter w(out, -1);
  w.string("version", snap.version);
  w.boolean("admin", snap.admin);
  w.boolean("connected", snap.connected);
  w.boolean("connecting", snap.connecting);
  w.optional_string("selected_server_id", snap.selected_server_id);
  w.optional_string("active_server_id", snap.active_server_id);
  write_settings_compact(w.key("settings"), snap.settings);
  w.number("settings_version", snap.settings_version);
  if (with_servers) write_servers_compact(w.key("servers"), snap.servers);
  w.string("hwid", snap.hwid);
  write_subscription_meta(w.key("subscription"), snap.subscription, -1);
  write_stats(w.key("stats"), snap.stats);
  w.boolean("sing_box_ready", snap.sing_box_ready);
  w.optional_string("core_path", snap.core_path);
  json::write_array(w.key("found_cores"), snap.found_cores, -1,
                    [](std::string& o, const std::string& name, int) { json::write_string(o, name); });
  w.optional_string("selected_server_missing_core", snap.selected_server_missing_core);
  w.boolean("provider_route_ready", snap.provider_route_ready);
  w.string("system_locale", snap.system_locale);
  w.optional_string("last_error", snap.last_error);
  w.finish();
}

}  // namespace

// Appends to `out` and keeps what it already holds, which is why the reservation counts the
// present size too.
void serialize_snapshot(const AppSnapshot& snap, std::string& out) {
  // The server list is nearly all of the text; one allocation up front saves
  // the copies of repeated growth.
  out.reserve(out.size() + kFixedPartGuess + servers_text_guess(snap.servers));
  write_snapshot_object(snap, out, true);
}

void serialize_snapshot_without_servers(const AppSnapshot& snap, std::string& out) {
  write_snapshot_object(snap, out, false);
}

std::string snapshot_json(const AppSnapshot& snapshot) {
  std::string out;
  serialize_snapshot(snapshot, out);
  return out;
}

// Returns the very snapshot it emitted, so the caller and the event's receivers see the same
// state.
AppSnapshot push_snapshot(AppHandle& app, TovraAppState& state) {
  AppSnapshot snapshot = build_snapshot(app, state);
  push_snapshot(app, snapshot);
  return snapshot;
}

// Emits a snapshot already built, without reading the state again.
void push_snapshot(AppHandle& app, const AppSnapshot& snapshot) { app.events.emit_snapshot(snapshot); }

}  // namespace tovra::state
