#pragma once
// The system proxy of a Linux desktop: GIO's GSettings schema
// org.gnome.system.proxy, which GNOME, GIO's own proxy resolver and the
// browsers read.

#include <filesystem>
#include <memory>

#include "platform/system_proxy.h"

typedef struct _GSettingsBackend GSettingsBackend;

namespace tovra::platform {

// Where the settings live. The defaults are the desktop's own: the installed
// schemas and GIO's default settings store (dconf on a desktop).
struct GSettingsPlace {
  // A settings store of the caller's (a keyfile, for tests); null for the
  // default. Referenced while the proxy lives.
  GSettingsBackend* backend = nullptr;
  // A folder with a compiled schema file to look the schemas up in instead
  // of the installed ones; empty for the installed ones.
  std::filesystem::path schema_dir;
};

// Opens the settings at first use, not here: a missing schema or a settings
// store that keeps nothing fails every call with a clear error.
//
// The values map as follows. ProxyEnable: 1 is mode "manual"; 0 turns a
// manual proxy off (mode "none") and leaves a PAC address in force.
// ProxyServer: the http, https, ftp and socks hosts and ports (see
// desktop_proxy_values.h). ProxyOverride: ignore-hosts. AutoConfigURL: mode
// "auto" with autoconfig-url; removing it leaves mode "auto" for "none".
// The desktop settings saved beside them are every key those touch, as the
// user had set it or as not set, so a restore puts back exactly that.
// Writes and removals are held until announce_change, which stores them one
// group of keys at a time and checks that the store kept them.
std::unique_ptr<SystemProxy> make_gsettings_system_proxy(GSettingsPlace place = {});

}  // namespace tovra::platform
