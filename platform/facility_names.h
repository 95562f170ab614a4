#pragma once
// The OS's own names for the facilities the program's texts mention, so a
// Linux user reads of the desktop's proxy setting rather than of Windows'.

#include <string_view>

namespace tovra::platform {

// "Windows system proxy"; on Linux "desktop proxy setting" (GSettings'
// org.gnome.system.proxy).
std::string_view system_proxy_name();
// "WinINet", the interface the system proxy is set through; on Linux
// "desktop proxy setting".
std::string_view system_proxy_interface_name();
// "Windows proxy"; on Linux the same as system_proxy_name().
std::string_view system_proxy_short_name();
// "Windows"; on Linux "Linux": who reports the interfaces and routes.
std::string_view operating_system_name();

}  // namespace tovra::platform
