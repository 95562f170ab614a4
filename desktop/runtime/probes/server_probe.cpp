#include "desktop/runtime/probes/server_probe.h"

#include <algorithm>
#include <optional>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/http/http_client.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/core_http_ping.h"
#include "desktop/runtime/probes/probe_path.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/settings.h"
#include "platform/probe_net.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The address without blanks around it and without the brackets of an IPv6 literal.
std::string_view bare_host(std::string_view address) {
  std::string_view host = text::trim(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), host_name_char)) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    start = dot + 1;
  }
  return true;
}

std::uint64_t at_least_one(milliseconds took) { return static_cast<std::uint64_t>(std::max<milliseconds::rep>(1, took.count())); }

// The HEAD probe's address: the server's host as a URL reads it, its port
// when not the scheme's own, and the path "/".
Result<url::Url> head_probe_target(std::string_view address, std::uint16_t port) {
  const std::string_view host = bare_host(address);
  const bool bracketed = host.size() != text::trim(address).size();
  url::Url built;
  built.scheme = port == 80 ? "http" : "https";
  if (const auto v6 = net::parse_ipv6(host)) {
    built.host = "[" + net::address_text(*v6, net::MappedForm::groups) + "]";
  } else if (!bracketed && valid_host_name(host)) {
    // Read as a URL host reads it: a name whose last label is a number is an
    // IPv4 address in one of its number forms ("127.1", "2130706433"), the
    // address it means and not a name, or no host at all.
    auto read = url::parse_special_host(host);
    if (!read) return fail(msg::head_probe_host_invalid(text::trim(address)));
    if (read->back() == '.') read->pop_back();
    built.host = std::move(*read);
  } else {
    return fail(msg::head_probe_host_invalid(text::trim(address)));
  }
  if (port != url::default_port(built.scheme)) built.port = port;
  built.path = "/";
  return built;
}

Result<std::uint64_t> head_probe(const state::TovraServer& server, milliseconds limit, PhysicalPath& path) {
  TOVRA_ASSIGN(const url::Url target, head_probe_target(server.address, server.port));
  http::Request request;
  request.url = target.href();
  request.protocols = server.port == 80 ? "http" : "https";
  // Nothing of the answer is used and nothing of the user's is sent: no
  // cookies, no authorisation, no identifying header, no redirect.
  request.head = true;
  request.accept_any_certificate = true;
  request.max_redirects = 0;
  request.connect_timeout = limit;
  request.total_timeout = limit;
  // The host as the URL has it: a name in lower case, or an IPv4 address
  // however the server's address wrote it.
  const std::string& host = *target.host;
  if (!host.starts_with('[')) {
    if (const std::optional<PhysicalAdapter> adapter = path.dns_servers()) {
      const PhysicalLookup lookup = path.resolve(host, *adapter);
      if (lookup.kind == PhysicalLookup::Kind::only_fake_ip) return fail(std::string(kOnlyFakeIpText));
      if (lookup.kind == PhysicalLookup::Kind::addresses) {
        request.pinned = http::PinnedHost{host, server.port, {lookup.addresses.front()}};
      }
    }
  }
  // A client of its own for this one request, dropped with it.
  auto transfer = http::Transfer::open(std::move(request));
  if (!transfer) return fail(std::move(transfer.error().cause));
  const auto started = Clock::now();
  const http::Outcome outcome = transfer->perform();
  if (!outcome.answered() && !outcome.head_complete) return fail(outcome.error);
  return at_least_one(std::chrono::duration_cast<milliseconds>(Clock::now() - started));
}

Result<std::uint64_t> icmp_probe(const state::TovraServer& server, milliseconds limit, PhysicalPath& path) {
  const std::string_view host = bare_host(server.address);
  std::optional<net::IpAddress> destination;
  net::IpAddress source = net::IpAddress::v4(0);
  std::string device;
  if (!net::is_ipv6_literal(host)) {
    if (const std::optional<PhysicalAdapter> adapter = path.dns_servers()) {
      const PhysicalLookup lookup = path.resolve(host, *adapter);
      if (lookup.kind == PhysicalLookup::Kind::addresses) {
        destination = lookup.addresses.front();
        source = adapter->address;
        device = adapter->name;
      }
    } else {
      std::vector<net::IpAddress> found = resolve_ipv4_addresses(host);
      std::erase_if(found, is_fake_ip);
      if (!found.empty()) destination = found.front();
    }
  }
  if (destination) {
    if (auto rtt = platform::icmp_echo(*destination, source, limit, device)) return std::max<std::uint64_t>(1, *rtt);
  }
  // Whatever kept the echo from answering, the TCP probe speaks for the server.
  return path.tcp_probe(server.address, server.port);
}

}  // namespace

namespace {

// The method as normalisation would leave the text: a settings.json edited
// by hand is loaded as it stands.
std::optional<state::PingMethod> probe_method(std::string_view method) {
  return state::ping_method_of(text::ascii_lower(text::trim(method)));
}

}  // namespace

bool is_light_ping_method(std::string_view method) {
  using state::PingMethod;
  const std::optional<PingMethod> m = probe_method(method);
  return m == PingMethod::tcp || m == PingMethod::icmp || m == PingMethod::http_head;
}

bool is_http_ping_method(std::string_view method) {
  using state::PingMethod;
  const std::optional<PingMethod> m = probe_method(method);
  return m == PingMethod::http_head || m == PingMethod::http_get || m == PingMethod::http || m == PingMethod::core;
}

Result<std::string> head_probe_url(std::string_view address, std::uint16_t port) {
  TOVRA_ASSIGN(const url::Url target, head_probe_target(address, port));
  return target.href();
}

namespace {

// How a server is probed: which road the method and the server take.
enum class ProbeRoad { head, icmp, tcp, awg_refused, through_core };

// The road of the light methods, and of a server only AmneziaWG carries;
// nothing when the server's engine decides it.
std::optional<ProbeRoad> road_without_engine(const state::TovraServer& server, const state::TovraSettings& settings) {
  const std::optional<state::PingMethod> method = probe_method(settings.ping_method);
  if (is_light_ping_method(settings.ping_method)) {
    if (method == state::PingMethod::http_head) return ProbeRoad::head;
    return method == state::PingMethod::icmp ? ProbeRoad::icmp : ProbeRoad::tcp;
  }
  if (state::is_awg_engine_server(server)) return ProbeRoad::awg_refused;
  return std::nullopt;
}

ProbeRoad road_of_engine(state::ConnectionEngine engine, const state::TovraSettings& settings) {
  // A server that only a sidecar carries is pinged through it whatever the method says.
  if (engine == state::ConnectionEngine::SingBoxXray || engine == state::ConnectionEngine::SingBoxHysteria ||
      is_http_ping_method(settings.ping_method)) {
    return ProbeRoad::through_core;
  }
  return ProbeRoad::tcp;
}

}  // namespace

Result<std::uint64_t> probe_server(const state::TovraServer& server, const state::TovraSettings& settings,
                                   milliseconds limit, const ProbeCores& cores) {
  TOVRA_TRY(state::server_probe_flags_error(server));
  const milliseconds light_limit = std::clamp<milliseconds>(limit, 500ms, 15000ms);
  // The server is read once, for the road and the ping alike.
  std::optional<state::ParsedServer> parsed;
  std::optional<ProbeRoad> road = road_without_engine(server, settings);
  if (!road) road = road_of_engine(parsed.emplace(state::parse_server(server)).engine, settings);
  switch (*road) {
    case ProbeRoad::head: return head_probe(server, light_limit, *cores.physical_path);
    case ProbeRoad::icmp: return icmp_probe(server, light_limit, *cores.physical_path);
    case ProbeRoad::tcp: return cores.physical_path->tcp_probe(server.address, server.port);
    case ProbeRoad::awg_refused: return fail(std::string(msg::kHttpPingNeedsAwgTunnel));
    case ProbeRoad::through_core: return core_http_ping(server, std::move(*parsed), settings, limit, cores);
  }
  return fail(std::string(msg::kHttpPingNeedsAwgTunnel));
}

// The engine follows from the server's own outbound: a provider server is
// not joined to its document (megabytes) to decide whether it can be probed.
Status probe_possible(const state::TovraServer& server, const state::TovraSettings& settings,
                      const ProbeCores& cores) {
  const std::optional<ProbeRoad> light = road_without_engine(server, settings);
  if (light == ProbeRoad::awg_refused) return fail(std::string(msg::kHttpPingNeedsAwgTunnel));
  if (light) return ok();
  const state::ConnectionEngine engine = state::server_engine(server);
  switch (road_of_engine(engine, settings)) {
    case ProbeRoad::through_core: return core_http_ping_possible(engine, cores);
    default: return ok();
  }
}

}  // namespace tovra::runtime
