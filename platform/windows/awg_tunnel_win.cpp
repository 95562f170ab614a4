// The Windows tunnel body: the engine library ("awg-engine.dll", loaded
// from the helper's own folder, never through the search path) creates the
// Wintun adapter named after the tunnel and runs the WireGuard engine on it;
// the adapter's addresses, routes and DNS servers are set here through IP
// Helper. Routes are created, never set over an existing one; each one this
// run created is deleted at the end (they would go with the adapter too).
// Windows has one routing table: a full tunnel routes its /0 on the adapter,
// whose metric is made the lowest, and binds the engine's own sockets to the
// interface that held the default route before.
//
// The library's entry points (a tunnel is a handle number, 0 none):
//   const char* AwgEngineVersion(void);
//   uint64_t AwgEngineStart(const char* name, const char* config, int mtu, char* error, size_t error_size);
//   uint64_t AwgEngineLuid(uint64_t tunnel);
//   int AwgEngineBindInterface(uint64_t tunnel, uint32_t ipv4_index, uint32_t ipv6_index);  // 0: done
//   int AwgEngineRunning(uint64_t tunnel);  // nonzero while it carries traffic
//   void AwgEngineStop(uint64_t tunnel);

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
// After windows.h, which they depend on.
#include <iphlpapi.h>
#include <netioapi.h>
// The COM headers these pull in name a macro after a word the tunnel
// configuration uses as a member.
#undef interface

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "common/wgconf/messages.h"
#include "common/wgconf/awg_rules.h"
#include "common/wgconf/tunnel_routes.h"
#include "platform/awg_tunnel.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/windows/socket_address.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

using VersionFn = const char*(__cdecl*)();
using StartFn = std::uint64_t(__cdecl*)(const char*, const char*, int, char*, size_t);
using LuidFn = std::uint64_t(__cdecl*)(std::uint64_t);
using BindFn = int(__cdecl*)(std::uint64_t, std::uint32_t, std::uint32_t);
using RunningFn = int(__cdecl*)(std::uint64_t);
using StopFn = void(__cdecl*)(std::uint64_t);

constexpr std::string_view kAdapterLibrary = "wintun.dll";
// The helper sets the same default the text's checks assume.
constexpr std::uint16_t kDefaultMtu = wgconf::kDefaultTunnelMtu;

template <class F>
F entry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::string ip_error(const char* call, DWORD code) { return std::string(call) + ": " + os_error_text(static_cast<int>(code)); }

// Whether Wintun's library is where the engine looks for it: the helper's
// folder or System32.
bool adapter_library_present(const std::filesystem::path& helper_dir) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(helper_dir / std::string(kAdapterLibrary), ec)) return true;
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  return n > 0 && n < MAX_PATH && std::filesystem::is_regular_file(std::filesystem::path(system) / std::string(kAdapterLibrary), ec);
}

// The interface of the lowest-metric default route of a family that is not
// the tunnel's own; 0 when there is none.
std::uint32_t default_route_interface(ADDRESS_FAMILY family, std::uint64_t tunnel_luid) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (::GetIpForwardTable2(family, &table) != NO_ERROR || table == nullptr) return 0;
  std::uint32_t best = 0;
  ULONG best_metric = ~0UL;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.InterfaceLuid.Value == tunnel_luid) continue;
    if (row.Metric < best_metric) {
      best_metric = row.Metric;
      best = row.InterfaceIndex;
    }
  }
  ::FreeMibTable(table);
  return best;
}

// SetInterfaceDnsSettings (Windows 10 2004 and later), looked up at run
// time; its settings record as the system defines it.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
using SetDnsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);
constexpr ULONG64 kDnsIpv6 = 0x1;
constexpr ULONG64 kDnsNameServer = 0x2;
constexpr ULONG64 kDnsSearchList = 0x4;

// The tunnel's DNS servers for its adapter. Error: why not.
Status apply_dns(const wgconf::TunnelInterface& in, const NET_LUID& luid) {
  HMODULE iphlp = ::GetModuleHandleW(L"iphlpapi.dll");
  const auto set = iphlp != nullptr ? entry<SetDnsFn>(iphlp, "SetInterfaceDnsSettings") : nullptr;
  if (set == nullptr) return fail("this Windows has no SetInterfaceDnsSettings");
  GUID guid{};
  if (const DWORD code = ::ConvertInterfaceLuidToGuid(&luid, &guid); code != NO_ERROR) {
    return fail(ip_error("ConvertInterfaceLuidToGuid", code));
  }
  std::wstring search;
  for (const std::string& domain : in.dns_search) search += (search.empty() ? L"" : L",") + win::to_wide(domain).value_or(L"");
  for (const bool v6 : {false, true}) {
    std::wstring servers;
    for (const net::IpAddress& a : in.dns_servers) {
      if (a.is_v4() == v6) continue;
      servers += (servers.empty() ? L"" : L",") + win::to_wide(net::address_text(a)).value_or(L"");
    }
    if (servers.empty()) continue;
    DnsInterfaceSettings s{};
    s.Version = 1;
    s.Flags = kDnsNameServer | (v6 ? kDnsIpv6 : 0) | (search.empty() ? 0 : kDnsSearchList);
    s.NameServer = servers.data();
    s.SearchList = search.empty() ? nullptr : search.data();
    if (const DWORD code = set(guid, &s); code != NO_ERROR) return fail(ip_error("SetInterfaceDnsSettings", code));
  }
  return ok();
}

// What the run created through IP Helper, deleted again in reverse.
struct Created {
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  void undo() {
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) (void)::DeleteIpForwardEntry2(&*it);
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) (void)::DeleteUnicastIpAddressEntry(&*it);
    routes.clear();
    addresses.clear();
  }
};

// The adapter's MTU, and for a full tunnel the lowest metric, per family.
Status set_interface(const NET_LUID& luid, ADDRESS_FAMILY family, std::uint16_t mtu, bool lowest_metric) {
  MIB_IPINTERFACE_ROW row{};
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  if (const DWORD code = ::GetIpInterfaceEntry(&row); code != NO_ERROR) return fail(ip_error("GetIpInterfaceEntry", code));
  row.NlMtu = mtu;
  if (lowest_metric) {
    row.UseAutomaticMetric = FALSE;
    row.Metric = 0;
  }
  // Only IPv4 rows carry this; setting the row fails with it set otherwise.
  if (family == AF_INET) row.SitePrefixLength = 0;
  if (const DWORD code = ::SetIpInterfaceEntry(&row); code != NO_ERROR) return fail(ip_error("SetIpInterfaceEntry", code));
  return ok();
}

Status set_up_adapter(const TunnelRun& run, const wgconf::TunnelRoutePlan& plan, const NET_LUID& luid, Created& created) {
  const wgconf::TunnelInterface& in = run.config.interface;
  const std::uint16_t mtu = in.mtu.value_or(kDefaultMtu);
  bool has[2] = {false, false};
  for (const net::IpPrefix& a : in.addresses) has[a.address.is_v4() ? 0 : 1] = true;
  for (const wgconf::TunnelRoute& r : plan.routes) has[r.network.address.is_v4() ? 0 : 1] = true;
  if (has[0]) TOVRA_TRY(set_interface(luid, AF_INET, mtu, plan.rules_v4));
  if (has[1]) TOVRA_TRY(set_interface(luid, AF_INET6, mtu, plan.rules_v6));
  for (const net::IpPrefix& a : in.addresses) {
    MIB_UNICASTIPADDRESS_ROW row{};
    ::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid;
    row.Address = win::socket_address(a.address);
    row.OnLinkPrefixLength = a.prefix_length;
    row.DadState = IpDadStatePreferred;
    if (const DWORD code = ::CreateUnicastIpAddressEntry(&row); code != NO_ERROR) {
      return fail("address " + net::prefix_text(a) + ": " + ip_error("CreateUnicastIpAddressEntry", code));
    }
    created.addresses.push_back(row);
  }
  for (const wgconf::TunnelRoute& r : plan.routes) {
    MIB_IPFORWARD_ROW2 row{};
    ::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix.Prefix = win::socket_address(r.network.address);
    row.DestinationPrefix.PrefixLength = r.network.prefix_length;
    row.NextHop = win::socket_address(net::IpAddress{r.network.address.family, {}});
    row.Metric = 0;
    const DWORD code = ::CreateIpForwardEntry2(&row);
    if (code == ERROR_OBJECT_ALREADY_EXISTS) return fail(route_exists_text(r.network, wgconf::kMainTable));
    if (code != NO_ERROR) return fail("route " + net::prefix_text(r.network) + ": " + ip_error("CreateIpForwardEntry2", code));
    created.routes.push_back(row);
  }
  return ok();
}

}  // namespace

std::string_view tunnel_engine_file_name() { return "awg-engine.dll"; }

std::string_view tunnel_adapter_library_name() { return kAdapterLibrary; }

wgconf::RoutingTables tunnel_routing_tables() { return wgconf::RoutingTables::one; }

// The engine library keeps its state inside the service's process and opens
// no control pipe, so another process cannot ask it.
Result<std::optional<std::uint64_t>> tunnel_latest_handshake(std::string_view) { return std::optional<std::uint64_t>(); }

Status tunnel_dns_settable() { return ok(); }

Status clean_up_tunnel(const std::filesystem::path& record) {
  // The adapter, and with it its addresses, routes and DNS servers, goes
  // with the service's process; a run leaves no record here.
  std::error_code ec;
  std::filesystem::remove(record, ec);
  return ok();
}

Status run_tunnel(const TunnelRun& run, ServiceSession& session) {
  const std::string where = text::path_text(run.engine).value_or("the engine");
  if (run.config.interface.table) return fail(wgconf::msg::one_routing_table(*run.config.interface.table));
  if (::GetFileAttributesW(run.engine.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(msg::engine_library_missing(where));
  }
  // Loaded by its name while the checked handle, which shares only reading,
  // keeps anyone from writing, renaming or deleting the file.
  if (run.engine_file == nullptr || !run.engine_file->bytes_fixed()) {
    return fail(msg::engine_library_unchecked(where));
  }
  // Its own dependencies only from its folder and System32.
  HMODULE module = ::LoadLibraryExW(run.engine.wstring().c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail(msg::engine_library_not_loaded(where, os_error_text(static_cast<int>(::GetLastError()))));
  struct Unload {
    HMODULE m;
    ~Unload() { ::FreeLibrary(m); }
  } unload{module};
  const auto version = entry<VersionFn>(module, "AwgEngineVersion");
  const auto start = entry<StartFn>(module, "AwgEngineStart");
  const auto luid_of = entry<LuidFn>(module, "AwgEngineLuid");
  const auto bind = entry<BindFn>(module, "AwgEngineBindInterface");
  const auto running = entry<RunningFn>(module, "AwgEngineRunning");
  const auto stop = entry<StopFn>(module, "AwgEngineStop");
  if (!version || !start || !luid_of || !bind || !running || !stop) return fail(where + " is not the tunnel engine library");
  const std::string found = version() ? version() : "";
  if (found != run.engine_version) {
    return fail(where + " is version " + found + ", the helper needs " + run.engine_version);
  }
  const std::filesystem::path helper_dir = run.engine.parent_path();
  if (!adapter_library_present(helper_dir)) {
    return fail(std::string(kAdapterLibrary) + " is missing: Wintun's adapter library goes beside the helper (" +
                text::path_text(helper_dir).value_or("its folder") + ") or into System32");
  }

  const wgconf::TunnelRoutePlan plan = wgconf::plan_tunnel_routes(run.config);
  // Windows knows no packet marks: a full tunnel binds the engine instead.
  TOVRA_ASSIGN(const std::string config, engine_configuration(run.config, 0, run.name));
  const std::uint32_t v4_default = plan.rules_v4 ? default_route_interface(AF_INET, 0) : 0;
  const std::uint32_t v6_default = plan.rules_v6 ? default_route_interface(AF_INET6, 0) : 0;
  char error[512] = {};
  const std::uint64_t tunnel =
      start(run.name.c_str(), config.c_str(), run.config.interface.mtu.value_or(kDefaultMtu), error, sizeof error);
  if (tunnel == 0) return fail(std::string("the engine did not start the tunnel: ") + error);
  NET_LUID luid{};
  luid.Value = luid_of(tunnel);
  Created created;
  const auto take_down = [&] {
    created.undo();
    stop(tunnel);
  };
  if ((v4_default != 0 || v6_default != 0) && bind(tunnel, v4_default, v6_default) != 0) {
    take_down();
    return fail("the engine's sockets could not be kept on the machine's own default route");
  }
  if (const Status up = set_up_adapter(run, plan, luid, created); !up) {
    take_down();
    return up;
  }
  // Without its DNS servers the tunnel would carry the traffic while names
  // still resolve outside it: such a start fails and the tunnel goes.
  if (!run.config.interface.dns_servers.empty()) {
    if (const Status dns = apply_dns(run.config.interface, luid); !dns) {
      take_down();
      return fail("the DNS servers of " + run.name + " could not be set, so the tunnel was taken down: " +
                  dns.error().message);
    }
    if (run.note) run.note("DNS servers set for " + run.name);
  }
  session.report_running();
  const bool asked = session.wait_for_stop([&] { return running(tunnel) == 0; });
  session.report_stopping();
  take_down();
  if (!asked) return fail("the tunnel closed by itself");
  return ok();
}

}  // namespace tovra::platform
