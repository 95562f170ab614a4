/*
 * Hands a link's DNS servers and domains to systemd-resolved over D-Bus, and takes them back. Each
 * entry point opens its own connection through system_bus, makes blocking calls on it and drops it
 * on return. apply_link_dns sends the servers first, then the domains; a refusal ends it there,
 * and what an earlier step set stays on the link until revert_link_dns.
 */
#include "platform/posix/link_dns.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include <memory>

#include "platform/messages.h"

namespace tovra::platform {
namespace {

// Bounds one method call, not a whole operation: apply_link_dns makes up to three, so it can wait
// about 9000 ms plus the time to connect.
constexpr int kCallMs = 3000;
constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusDeleter {
  void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using Bus = std::unique_ptr<GDBusConnection, BusDeleter>;

// Takes over the error and frees it, so a caller must not use it afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A connection of its own (not the process-wide shared one), so nothing of
// it outlives the call.
Result<Bus> system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return fail(msg::system_bus_not_found(error_text(error)));
  // Both flags are needed for a bus opened by address: one authenticates as the client, the other
  // makes GIO send the Hello that a message bus requires before other calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return fail(msg::system_bus_not_reached(error_text(error)));
  return Bus(bus);
}

// Consumes the floating args, so callers build them inline and never unref them. The reply's
// content is dropped; only its arrival counts.
Status call(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kResolved, kManagerPath, kManager, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &error);
  if (reply == nullptr) return fail(std::string(method) + ": " + error_text(error));
  g_variant_unref(reply);
  return ok();
}

}  // namespace

Status apply_link_dns(int ifindex, const LinkDns& dns) {
  TOVRA_ASSIGN(Bus bus, system_bus());
  GVariantBuilder servers;
  g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
  for (const net::IpAddress& server : dns.servers) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, server.bytes.data(), server.byte_count(), 1);
    // The "@" takes the ready-made byte array as it is: 4 bytes beside AF_INET, 16 beside
    // AF_INET6.
    g_variant_builder_add(&servers, "(i@ay)", server.is_v4() ? AF_INET : AF_INET6, bytes);
  }
  // g_variant_new also ends and clears the builder, so no path has to clean it up.
  if (Status set = call(bus.get(), "SetLinkDNS", g_variant_new("(ia(iay))", ifindex, &servers)); !set) {
    return fail("systemd-resolved did not take the DNS servers (" + set.error().message + ")");
  }
  GVariantBuilder domains;
  g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
  for (const std::string& domain : dns.search_domains) g_variant_builder_add(&domains, "(sb)", domain.c_str(), FALSE);
  // TRUE marks the domain as routing-only: it steers queries to this link and is not appended to
  // short names, unlike the search domains above.
  if (dns.all_queries) g_variant_builder_add(&domains, "(sb)", ".", TRUE);
  if (Status set = call(bus.get(), "SetLinkDomains", g_variant_new("(ia(sb))", ifindex, &domains)); !set) {
    return fail("systemd-resolved did not take the DNS domains (" + set.error().message + ")");
  }
  if (dns.all_queries) {
    // Older resolved versions lack it; the "~." domain above already routes
    // every query to the link there.
    (void)call(bus.get(), "SetLinkDefaultRoute", g_variant_new("(ib)", ifindex, TRUE));
  }
  return ok();
}

Status link_dns_available() {
  TOVRA_ASSIGN(Bus bus, system_bus());
  GError* error = nullptr;
  // Asks the bus daemon rather than resolved, so an absent service comes back as a plain FALSE,
  // distinct from a bus that does not answer.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kResolved),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (reply == nullptr) return fail(msg::system_bus_no_answer(error_text(error)));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return fail(std::string(msg::kResolvedNotRunning));
  return ok();
}

void revert_link_dns(int ifindex) {
  Result<Bus> bus = system_bus();
  if (bus) (void)call(bus->get(), "RevertLink", g_variant_new("(i)", ifindex));
}

}  // namespace tovra::platform
