// The interfaces and default routes through IP Helper: the interface table,
// and the routes of the active store whose prefix has length 0. The route of
// a connection: the alias to its LUID, the local address as a unicast
// address of that LUID, and the best interface for the remote address.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
// After windows.h, which they depend on.
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages.h"
#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/windows/socket_address.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

using win::address_of;
using win::socket_address;

namespace {

// Answers questions about interfaces, addresses and routes from IP Helper snapshots taken afresh
// on each call; the class keeps no state, so two calls can see different networks. The table
// methods share one pattern: fetch the table, turn its rows into the program's own types, free it
// with FreeMibTable. Aliases coming in are resolved to a LUID, and rows are matched on that LUID.
// Failures to fetch a table carry the system's error text, while connection_route folds its
// failures into its enum.
std::string code_text(DWORD code) { return os_error_text(static_cast<int>(code)); }

class WindowsNetworkInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> list() override {
    PMIB_IF_TABLE2 table = nullptr;
    const DWORD code = ::GetIfTable2(&table);
    if (code != NO_ERROR) return fail(msg::interface_table_failed(code_text(code)));
    std::vector<NetworkInterface> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      // Interfaces that are down are listed too. The last field is true for IfOperStatusUp alone,
      // so a dormant or testing interface counts as not up.
      out.push_back({static_cast<std::uint32_t>(row.InterfaceIndex), win::to_utf8(row.Alias),
                     win::to_utf8(row.Description), row.OperStatus == IfOperStatusUp});
    }
    ::FreeMibTable(table);
    return out;
  }

  Result<std::vector<DefaultRouteInterfaceSnapshot>> default_routes() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD code = ::GetIpForwardTable2(AF_UNSPEC, &table);
    if (code != NO_ERROR) return fail(msg::route_table_failed(code_text(code)));
    std::vector<DefaultRouteInterfaceSnapshot> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& route = table->Table[i];
      if (route.DestinationPrefix.PrefixLength != 0) continue;
      MIB_IF_ROW2 adapter{};
      // The LUID is the key GetIfEntry2 searches by; the call fills in the rest of the row.
      adapter.InterfaceLuid = route.InterfaceLuid;
      if (::GetIfEntry2(&adapter) == NO_ERROR) {
        out.push_back({win::to_utf8(adapter.Alias), win::to_utf8(adapter.Description)});
        continue;
      }
      // No adapter for it: the alias alone, when Windows still knows one.
      WCHAR alias[IF_MAX_STRING_SIZE + 1] = {};
      NET_LUID luid = route.InterfaceLuid;
      const bool named = ::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) == NO_ERROR;
      // With no alias either, the interface index stands in as the name: index 12 gives "12" with
      // an empty description. The route is thus still reported.
      out.push_back({named ? win::to_utf8(alias) : std::to_string(route.InterfaceIndex), ""});
    }
    ::FreeMibTable(table);
    return out;
  }

  InterfaceRoute connection_route(std::string_view alias, const net::IpAddress& local,
                                  const net::IpAddress& remote) override {
    const std::optional<std::wstring> wide_alias = win::to_wide(alias);
    NET_LUID luid{};
    // Unavailable means the alias could not be converted or names no interface; every later
    // failure gives outside instead. The null check comes first because the second operand
    // dereferences the optional.
    if (!wide_alias || ::ConvertInterfaceAliasToLuid(wide_alias->c_str(), &luid) != NO_ERROR) {
      return InterfaceRoute::unavailable;
    }
    // The look-up reads only the key: the LUID and the address.
    MIB_UNICASTIPADDRESS_ROW entry{};
    entry.InterfaceLuid = luid;
    entry.Address = socket_address(local);
    // The local address must belong to this very interface. On success the call also fills
    // entry.InterfaceIndex, which the final comparison needs.
    if (::GetUnicastIpAddressEntry(&entry) != NO_ERROR) return InterfaceRoute::outside;
    SOCKADDR_INET destination = socket_address(remote);
    DWORD best = 0;
    if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&destination), &best) != NO_ERROR) {
      return InterfaceRoute::outside;
    }
    // If the alias has index 12, a best interface of 12 gives inside and one of 7 gives outside,
    // even though the local address matched.
    return best == entry.InterfaceIndex ? InterfaceRoute::inside : InterfaceRoute::outside;
  }

  Result<std::vector<net::IpAddress>> interface_addresses(std::string_view alias) override {
    // Resolved before the table is fetched, so a failed look-up leaves no table to free.
    TOVRA_ASSIGN(const NET_LUID luid, luid_of(alias));
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    const DWORD code = ::GetUnicastIpAddressTable(AF_UNSPEC, &table);
    if (code != NO_ERROR || table == nullptr) return fail(msg::address_table_failed(code_text(code)));
    std::vector<net::IpAddress> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      if (row.InterfaceLuid.Value != luid.Value) continue;
      if (auto address = address_of(row.Address)) out.push_back(*address);
    }
    ::FreeMibTable(table);
    return out;
  }

  Result<std::vector<net::IpPrefix>> interface_routes(std::string_view alias) override {
    TOVRA_ASSIGN(const NET_LUID luid, luid_of(alias));
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD code = ::GetIpForwardTable2(AF_UNSPEC, &table);
    if (code != NO_ERROR || table == nullptr) return fail(msg::route_table_failed(code_text(code)));
    std::vector<net::IpPrefix> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      // Value is the whole 64-bit LUID, so one comparison settles whether the row is this
      // interface's.
      if (row.InterfaceLuid.Value != luid.Value) continue;
      const std::optional<net::IpAddress> address = address_of(row.DestinationPrefix.Prefix);
      // A length beyond the family's is skipped, never cut down.
      if (!address || row.DestinationPrefix.PrefixLength > address->bit_count()) continue;
      out.push_back({*address, row.DestinationPrefix.PrefixLength});
    }
    ::FreeMibTable(table);
    return out;
  }

  Result<std::vector<net::OnLinkNetwork>> on_link_networks() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD code = ::GetIpForwardTable2(AF_UNSPEC, &table);
    if (code != NO_ERROR || table == nullptr) return fail(msg::route_table_failed(code_text(code)));
    std::vector<net::OnLinkNetwork> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      const std::optional<net::IpAddress> address = address_of(row.DestinationPrefix.Prefix);
      const std::optional<net::IpAddress> hop = address_of(row.NextHop);
      if (!address || row.DestinationPrefix.PrefixLength == 0 ||
          row.DestinationPrefix.PrefixLength > address->bit_count() || (hop && !net::is_unspecified(*hop)) ||
          row.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
          // A tunnel's adapter (Wintun's and other VPNs') is no LAN.
          row.InterfaceLuid.Info.IfType == IF_TYPE_PROP_VIRTUAL || row.InterfaceLuid.Info.IfType == IF_TYPE_TUNNEL) {
        continue;
      }
      wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
      // Unlike default_routes, a route whose interface has no alias is left out rather than named
      // by its index.
      if (::ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) continue;
      out.push_back({{*address, row.DestinationPrefix.PrefixLength}, win::to_utf8(alias)});
    }
    ::FreeMibTable(table);
    return out;
  }

 private:
  // An alias that cannot be converted and one that Windows does not know give the same error.
  static Result<NET_LUID> luid_of(std::string_view alias) {
    const std::optional<std::wstring> wide_alias = win::to_wide(alias);
    NET_LUID luid{};
    if (!wide_alias || ::ConvertInterfaceAliasToLuid(wide_alias->c_str(), &luid) != NO_ERROR) {
      return fail(std::string(msg::kInterfaceMissing));
    }
    return luid;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaces> make_network_interfaces() { return std::make_unique<WindowsNetworkInterfaces>(); }

}  // namespace tovra::platform
