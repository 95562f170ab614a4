// The interfaces and default routes through IP Helper: the interface table,
// and the routes of the active store whose prefix has length 0.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
// After windows.h, which they depend on.
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

namespace {

std::unexpected<Error> failed(const char* call, DWORD code) {
  return fail(std::string(call) + ": " + os_error_text(static_cast<int>(code)));
}

class WindowsNetworkInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> list() override {
    PMIB_IF_TABLE2 table = nullptr;
    const DWORD code = ::GetIfTable2(&table);
    if (code != NO_ERROR) return failed("GetIfTable2", code);
    std::vector<NetworkInterface> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      out.push_back({static_cast<std::uint32_t>(row.InterfaceIndex), win::to_utf8(row.Alias),
                     win::to_utf8(row.Description), row.OperStatus == IfOperStatusUp});
    }
    ::FreeMibTable(table);
    return out;
  }

  Result<std::vector<DefaultRouteInterfaceSnapshot>> default_routes() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD code = ::GetIpForwardTable2(AF_UNSPEC, &table);
    if (code != NO_ERROR) return failed("GetIpForwardTable2", code);
    std::vector<DefaultRouteInterfaceSnapshot> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& route = table->Table[i];
      if (route.DestinationPrefix.PrefixLength != 0) continue;
      MIB_IF_ROW2 adapter{};
      adapter.InterfaceLuid = route.InterfaceLuid;
      if (::GetIfEntry2(&adapter) == NO_ERROR) {
        out.push_back({win::to_utf8(adapter.Alias), win::to_utf8(adapter.Description)});
        continue;
      }
      // No adapter for it: the alias alone, when Windows still knows one.
      WCHAR alias[IF_MAX_STRING_SIZE + 1] = {};
      NET_LUID luid = route.InterfaceLuid;
      const bool named = ::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) == NO_ERROR;
      out.push_back({named ? win::to_utf8(alias) : std::to_string(route.InterfaceIndex), ""});
    }
    ::FreeMibTable(table);
    return out;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaces> make_network_interfaces() { return std::make_unique<WindowsNetworkInterfaces>(); }

}  // namespace tovra::platform
