/*
 * Builds a JSON report on the program's condition from one application snapshot and writes it,
 * indented, into the logs folder. export_diagnostics takes the snapshot once and passes it to
 * diagnostics_document together with the current time, so every field describes the same snapshot.
 * The document builder writes no file and reads no clock, which lets a caller fix its input
 * completely.
 */
#include "desktop/shell/diagnostics.h"

#include <set>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/state/store/durable.h"

namespace tovra::shell {
namespace {

// An unset optional becomes an explicit null, so its key stays in the document and a reader can
// tell "no value" from zero.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value stats_value(const state::RuntimeStats& s) {
  json::Object o;
  o.set("active_connections", s.active_connections);
  o.set("available_servers", s.available_servers);
  o.set("average_ping", optional_value(s.average_ping));
  o.set("download_bytes", s.download_bytes);
  o.set("fastest_ping", optional_value(s.fastest_ping));
  o.set("fastest_server_id", optional_value(s.fastest_server_id));
  o.set("fastest_server_name", optional_value(s.fastest_server_name));
  o.set("last_stats_error", optional_value(s.last_stats_error));
  o.set("pinged_servers", s.pinged_servers);
  o.set("reconnect_attempts", std::uint64_t{s.reconnect_attempts});
  o.set("rx_packets", s.rx_packets);
  o.set("tx_packets", s.tx_packets);
  o.set("upload_bytes", s.upload_bytes);
  o.set("uptime_seconds", s.uptime_seconds);
  return o;
}

}  // namespace

json::Value diagnostics_document(const state::AppSnapshot& snapshot, std::string time) {
  std::set<std::string> protocols;  // byte order, each once
  for (const state::TovraServer& server : snapshot.servers.stored()) {
    // Normalised before the set compares it, so " VLESS" and "vless" give one entry; a blank
    // protocol is left out.
    std::string protocol = text::ascii_lower(text::trim(server.protocol));
    if (!protocol.empty()) protocols.insert(std::move(protocol));
  }
  json::Array protocol_list(protocols.begin(), protocols.end());

  std::string last_error;
  // The error text passes through the log's redaction before it enters the document. Without an
  // error the field is an empty string, not null as for the optional values.
  if (snapshot.last_error) last_error = std::string(text::trim(log::redacted_log_tail(*snapshot.last_error)));

  json::Object doc;
  doc.set("admin", snapshot.admin);
  doc.set("connected", snapshot.connected);
  doc.set("connecting", snapshot.connecting);
  doc.set("connectionMode", snapshot.settings.connection_mode);
  doc.set("coreReady", snapshot.sing_box_ready);
  doc.set("lastError", std::move(last_error));
  doc.set("protocols", std::move(protocol_list));
  doc.set("routingProfile", snapshot.settings.routing_profile);
  doc.set("serverCount", std::uint64_t{snapshot.servers.size()});
  doc.set("stats", stats_value(snapshot.stats));
  doc.set("subscriptionExpire", optional_value(snapshot.subscription.expire));
  doc.set("time", std::move(time));
  doc.set("version", snapshot.version);
  return doc;
}

Result<std::string> export_diagnostics(state::AppHandle& app, state::TovraAppState& state) {
  const state::AppSnapshot snapshot = state::build_snapshot(app, state);
  const std::string bytes = json::to_indented(diagnostics_document(snapshot, log::format_log_timestamp()));
  const std::filesystem::path path = state.paths.logs_dir / kDiagnosticsFileName;
  // A failed write returns its error from here, so the caller gets a path only for a file that was
  // written.
  TOVRA_TRY(state::write_export_file(path, bytes));
  return text::path_text(path);
}

}  // namespace tovra::shell
