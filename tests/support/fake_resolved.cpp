#include "tests/support/fake_resolved.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace tovra::test {

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
    <method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
    <method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
    <method name="RevertLink"><arg type="i" direction="in"/></method>
  </interface>
</node>)xml";

std::string describe(const gchar* method, GVariant* args) {
  std::string line = method;
  gint32 ifindex = 0;
  g_variant_get_child(args, 0, "i", &ifindex);
  line += " " + std::to_string(ifindex);
  const std::string name = method;
  if (name == "SetLinkDNS") {
    GVariant* list = g_variant_get_child_value(args, 1);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* entry = g_variant_get_child_value(list, i);
      gint32 family = 0;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(i@ay)", &family, &bytes);
      gsize n = 0;
      const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(family, data, text, sizeof text);
      line += " " + std::to_string(family) + ":" + text;
      g_variant_unref(bytes);
      g_variant_unref(entry);
    }
    g_variant_unref(list);
  } else if (name == "SetLinkDomains") {
    GVariant* list = g_variant_get_child_value(args, 1);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const gchar* domain = nullptr;
      gboolean routing = FALSE;
      g_variant_get_child(list, i, "(&sb)", &domain, &routing);
      line += std::string(" ") + domain + ":" + (routing ? "1" : "0");
    }
    g_variant_unref(list);
  } else if (name == "SetLinkDefaultRoute") {
    gboolean on = FALSE;
    g_variant_get_child(args, 1, "b", &on);
    line += on ? " 1" : " 0";
  }
  return line;
}

}  // namespace

struct FakeResolved::Impl {
  pid_t daemon = -1;
  std::string address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  mutable std::mutex m;
  std::vector<std::string> calls;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    {
      std::lock_guard lk(impl->m);
      impl->calls.push_back(describe(method, args));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  ~Impl() {
    if (loop != nullptr) {
      g_main_loop_quit(loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (bus != nullptr) g_object_unref(bus);
    if (context != nullptr) g_main_context_unref(context);
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  }
};

std::unique_ptr<FakeResolved> FakeResolved::start(const std::filesystem::path& dir, std::string& why_not) {
  auto impl = std::make_unique<Impl>();
  std::filesystem::create_directories(dir);
  const std::filesystem::path socket = dir / "bus";
  const std::filesystem::path config = dir / "bus.conf";
  std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path=" << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "</policy></busconfig>\n";
  impl->daemon = ::fork();
  if (impl->daemon == 0) {
    const std::string arg = "--config-file=" + config.string();
    ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (impl->daemon < 0) {
    why_not = "fork failed";
    return nullptr;
  }
  impl->address = "unix:path=" + socket.string();
  GError* error = nullptr;
  for (int i = 0; i < 100 && impl->bus == nullptr; ++i) {
    if (std::filesystem::exists(socket)) {
      impl->bus = g_dbus_connection_new_for_address_sync(
          impl->address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (error != nullptr) g_clear_error(&error);
    }
    if (impl->bus == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (impl->bus == nullptr) {
    why_not = "dbus-daemon did not start (is it installed?)";
    return nullptr;
  }
  impl->context = g_main_context_new();
  g_main_context_push_thread_default(impl->context);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(impl->bus, "/org/freedesktop/resolve1", node->interfaces[0], &vtable, impl.get(),
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.resolve1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_main_context_pop_thread_default(impl->context);
  if (owned == nullptr) {
    why_not = std::string("the name could not be owned: ") + (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  g_variant_unref(owned);
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->thread = std::thread([raw = impl.get()] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::unique_ptr<FakeResolved>(new FakeResolved(std::move(impl)));
}

FakeResolved::FakeResolved(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeResolved::~FakeResolved() = default;

std::string FakeResolved::address() const { return impl_->address; }

std::vector<std::string> FakeResolved::calls() const {
  std::lock_guard lk(impl_->m);
  return impl_->calls;
}

}  // namespace tovra::test
