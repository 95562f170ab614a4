#include "desktop/runtime/probes/clash_stats.h"

#include <optional>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/net/http_status.h"
#include "common/net/ip_address.h"
#include "desktop/http/http_client.h"
#include "desktop/runtime/upkeep_messages.h"

namespace tovra::runtime {

namespace {

// The counts of a busy core's connection list stay far below this.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

// A negative number, a fraction or a string counts as 0, the same as a missing value.
std::uint64_t plain_integer(const json::Value* value) {
  return value != nullptr && value->kind() == json::Kind::Unsigned ? value->as_unsigned() : 0;
}

const json::Value* first_present(const json::Object& o, std::string_view key, std::string_view fallback) {
  if (const json::Value* v = o.find(key)) return v;
  return o.find(fallback);
}

Result<ClashTotals> ask_control_api(const state::ControlApiEndpoint& api) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(api.port) + "/connections";
  request.protocols = "http";
  request.headers.emplace_back("Authorization", "Bearer " + api.secret);
  // The same limit covers connecting and the whole transfer, so one read ends within 900 ms.
  request.connect_timeout = kClashStatsLimit;
  request.total_timeout = kClashStatsLimit;
  // Only the loopback listener: the request never goes anywhere else.
  request.allowed_addresses = std::vector<http::SocketAddress>{{net::IpAddress::v4(0x7f000001), api.port}};
  // The body is wanted whatever the status; the status is judged after the transfer.
  request.wants_body = [](std::uint16_t) { return true; };
  request.body_limit = kReplyLimit;
  auto transfer = http::Transfer::open(std::move(request));
  if (!transfer) return fail(msg::stats_unavailable(transfer.error().cause));
  http::Outcome outcome = transfer->perform();
  if (!outcome.answered()) return fail(msg::stats_unavailable(outcome.error));
  // A refusal (a wrong secret, say) must not read as zero traffic.
  if (!net::is_success_status(outcome.status)) {
    return fail(msg::stats_unavailable("HTTP " + net::http_status_text(outcome.status)));
  }
  Result<json::Value> reply = json::parse(outcome.body);
  if (!reply) return fail(msg::stats_parse_failed(reply.error().message));
  return read_clash_totals(*reply);
}

}  // namespace

ClashTotals read_clash_totals(const json::Value& reply) {
  ClashTotals totals;
  if (!reply.is_object()) return totals;
  const json::Object& o = reply.as_object();
  totals.upload = plain_integer(first_present(o, "uploadTotal", "upload_total"));
  totals.download = plain_integer(first_present(o, "downloadTotal", "download_total"));
  // Only the length of the list is used; its entries are not examined.
  if (const json::Value* list = o.find("connections"); list != nullptr && list->is_array()) {
    totals.connections = list->as_array().size();
  }
  return totals;
}

Status fetch_clash_stats(state::TovraAppState& state) {
  struct Ask {
    bool enabled = false;
    std::optional<state::ControlApiEndpoint> api;
    std::uint64_t number = 0;
    std::uint64_t generation = 0;
  };
  // Switch, endpoint, number and generation are read together so that they describe the same
  // connection. The request itself runs after this access, so a slow API does not hold up other
  // users of the record.
  const Ask ask = state.data.with([](state::AppStateData& d) {
    Ask a;
    a.enabled = d.settings.clash_api_enabled;
    if (!a.enabled) return a;
    a.api = d.control_api;
    // Counted before the endpoint is known to exist, so a failure for want of an API takes its
    // place in the order too.
    a.number = ++d.stats_requests_made;
    a.generation = d.connection_generation;
    return a;
  });
  if (!ask.enabled) return ok();

  Result<ClashTotals> got = ask.api ? ask_control_api(*ask.api) : fail(msg::stats_unavailable(msg::kNoControlApi));
  state.data.with([&](state::AppStateData& d) {
    // A later request's reply is in already, or the connection asked is
    // gone (the new one counts from zero): this reply is stale.
    if (ask.number <= d.stats_reply_applied || ask.generation != d.connection_generation) return;
    // Set for failures as well. If requests 4 and 5 overlap and 5 is applied first, reply 4 is
    // dropped since 4 <= 5, and an old success cannot clear a newer error.
    d.stats_reply_applied = ask.number;
    if (!got) {
      d.last_stats_error = got.error().message;
      return;
    }
    d.upload_bytes = got->upload;
    d.download_bytes = got->download;
    d.active_connections = got->connections;
    d.last_stats_error.reset();
  });
  // The caller gets the outcome of its own request, even when the record ignored that reply as
  // stale.
  if (!got) return fail(std::move(got).error());
  return ok();
}

}  // namespace tovra::runtime
