/*
 * Turns saved snapshot JSON files back into application snapshots and prints the event line that
 * the page encoder makes of each. A file is read, parsed and then taken apart member by member,
 * and a failure at any of these steps comes back as an error text that ends the run. Settings and
 * the server list must be there, while most other members fall back to a default. One encoder
 * serves the whole run, so the order of the files is the order of the pushes.
 */
#include "tests/support/harness/page_events_verb.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/records/subscription_meta_record.h"
#include "desktop/state/store/snapshot.h"
#include "platform/platform.h"

namespace tovra::harness {

namespace {

// A missing member or one of another type counts as false; the type test comes first, so as_bool
// only ever sees a boolean.
bool flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_bool() && m->as_bool();
}

std::string text(const json::Value& v, std::string_view key) {
  const std::string* m = v.get_string(key);
  return m ? *m : std::string();
}

// Keeps an absent text apart from an empty one: "" gives a set optional holding an empty string,
// which `text` could not tell from a missing member.
std::optional<std::string> optional_text(const json::Value& v, std::string_view key) {
  const std::string* m = v.get_string(key);
  return m ? std::optional<std::string>(*m) : std::nullopt;
}

// The number must be held as Unsigned; one of another kind gives nothing and is not converted.
std::optional<std::uint64_t> optional_count(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  if (!m || !m->is_number() || m->kind() != json::Kind::Unsigned) return std::nullopt;
  return m->as_unsigned();
}

// Absent and 0 look the same here, so fields where "not measured" matters, such as average_ping,
// take optional_count instead.
std::uint64_t count(const json::Value& v, std::string_view key) { return optional_count(v, key).value_or(0); }

// The snapshot a window pushed, read back from its JSON form.
Result<state::AppSnapshot> read_snapshot(const json::Value& v) {
  if (!v.is_object()) return fail("not a JSON object");
  state::AppSnapshot s;
  s.version = text(v, "version");
  s.admin = flag(v, "admin");
  s.connected = flag(v, "connected");
  s.connecting = flag(v, "connecting");
  s.selected_server_id = optional_text(v, "selected_server_id");
  s.active_server_id = optional_text(v, "active_server_id");
  // Settings and servers have no default to fall back on, so a document lacking either is refused
  // as no snapshot.
  const json::Value* settings = v.get("settings");
  if (!settings) return fail("no settings");
  TOVRA_ASSIGN(s.settings, state::read_settings_value(*settings));
  s.settings_version = count(v, "settings_version");
  const json::Value* servers = v.get("servers");
  if (!servers) return fail("no servers");
  TOVRA_ASSIGN(std::vector<state::TovraServer> list, state::read_server_value(*servers));
  s.servers = state::ShownServers(state::ServerList(std::move(list)), {});
  s.hwid = text(v, "hwid");
  // May be left out, but once the member is there it has to be readable, or the whole snapshot is
  // refused.
  if (const json::Value* sub = v.get("subscription")) {
    TOVRA_ASSIGN(s.subscription, state::read_subscription_meta_value(*sub));
  }
  // Without a stats object the fields of s.stats keep the values a new AppSnapshot gives them.
  if (const json::Value* st = v.get("stats"); st && st->is_object()) {
    s.stats.uptime_seconds = count(*st, "uptime_seconds");
    s.stats.reconnect_attempts = static_cast<std::uint32_t>(count(*st, "reconnect_attempts"));
    s.stats.pinged_servers = count(*st, "pinged_servers");
    s.stats.available_servers = count(*st, "available_servers");
    s.stats.average_ping = optional_count(*st, "average_ping");
    s.stats.fastest_server_id = optional_text(*st, "fastest_server_id");
    s.stats.fastest_server_name = optional_text(*st, "fastest_server_name");
    s.stats.fastest_ping = optional_count(*st, "fastest_ping");
    s.stats.upload_bytes = count(*st, "upload_bytes");
    s.stats.download_bytes = count(*st, "download_bytes");
    s.stats.active_connections = count(*st, "active_connections");
    s.stats.tx_packets = count(*st, "tx_packets");
    s.stats.rx_packets = count(*st, "rx_packets");
    s.stats.last_stats_error = optional_text(*st, "last_stats_error");
  }
  s.sing_box_ready = flag(v, "sing_box_ready");
  s.core_path = optional_text(v, "core_path");
  if (const json::Value* found = v.get("found_cores"); found && found->is_array()) {
    for (const json::Value& name : found->as_array()) {
      // Entries that are not strings are passed over without failing the snapshot.
      if (name.is_string()) s.found_cores.push_back(name.as_string());
    }
  }
  s.selected_server_missing_core = optional_text(v, "selected_server_missing_core");
  s.provider_route_ready = flag(v, "provider_route_ready");
  s.system_locale = text(v, "system_locale");
  s.last_error = optional_text(v, "last_error");
  return s;
}

Result<state::AppSnapshot> read_snapshot_file(const char* file) {
  TOVRA_ASSIGN(std::string content, platform::read_file(std::filesystem::path(file)));
  TOVRA_ASSIGN(json::Value value, json::parse(content));
  return read_snapshot(value);
}

}  // namespace

int print_page_events(int count, char** files) {
  // Lives outside the loop because its lines build on the snapshots already given to it; a new
  // encoder for each file would treat every one as the first.
  shell::PageEventEncoder encoder;
  for (int i = 0; i < count; ++i) {
    Result<state::AppSnapshot> snapshot = read_snapshot_file(files[i]);
    // Stops at the first bad file, but lines already written stay: if the third of four files
    // fails, two lines are printed and the status is 1.
    if (!snapshot) {
      std::fprintf(stderr, "%s: %s\n", files[i], snapshot.error().message.c_str());
      return 1;
    }
    std::string line = encoder.next_line(*snapshot);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tovra::harness
