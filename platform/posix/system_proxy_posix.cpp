// The system proxy here: the desktop's own proxy settings through GSettings,
// so that the programs of a Linux user really use the proxy.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "platform/messages.h"
#include "platform/posix/desktop_proxy_values.h"
#include "platform/posix/gsettings_system_proxy.h"
#include "platform/system_proxy.h"

namespace tovra::platform {

namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";

// The schema and its children; the children are in the order of
// kDesktopProxyProtocols, after the root.
enum Group : std::size_t { kRoot, kHttp, kHttps, kFtp, kSocks, kGroups };

struct Key {
  Group group;
  const char* name;
  const char* type;
};

// Every key the values touch; the saved desktop settings are these.
constexpr Key kMode{kRoot, "mode", "s"};
constexpr Key kAutoconfigUrl{kRoot, "autoconfig-url", "s"};
constexpr Key kIgnoreHosts{kRoot, "ignore-hosts", "as"};
constexpr Key kKeys[] = {kMode,           kAutoconfigUrl,     kIgnoreHosts,         {kHttp, "host", "s"},
                         {kHttp, "port", "i"}, {kHttps, "host", "s"}, {kHttps, "port", "i"}, {kFtp, "host", "s"},
                         {kFtp, "port", "i"},  {kSocks, "host", "s"}, {kSocks, "port", "i"}};
constexpr std::size_t kKeyCount = std::size(kKeys);

Key host_key(std::size_t protocol) { return {static_cast<Group>(kHttp + protocol), "host", "s"}; }
Key port_key(std::size_t protocol) { return {static_cast<Group>(kHttp + protocol), "port", "i"}; }

std::size_t key_index(const Key& key) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].group == key.group && std::string_view(kKeys[i].name) == key.name) return i;
  }
  return kKeyCount;
}

// "mode", "http.host", ...: the names in the saved desktop settings.
std::string key_path(const Key& key) {
  if (key.group == kRoot) return key.name;
  return std::string(kDesktopProxyProtocols[key.group - kHttp]) + "." + key.name;
}

std::string schema_id(Group group) {
  if (group == kRoot) return std::string(kSchema);
  return std::string(kSchema) + "." + std::string(kDesktopProxyProtocols[group - kHttp]);
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, GFree<GSettingsSchema, g_settings_schema_unref>>;
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, GFree<GSettingsSchemaKey, g_settings_schema_key_unref>>;
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, GFree<GSettingsSchemaSource, g_settings_schema_source_unref>>;
using ContextPtr = std::unique_ptr<GMainContext, GFree<GMainContext, g_main_context_unref>>;
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using CharPtr = std::unique_ptr<gchar, GFree<void, g_free>>;
template <class T>
struct ObjectFree {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectFree<GSettings>>;
using BackendPtr = std::unique_ptr<GSettingsBackend, ObjectFree<GSettingsBackend>>;

// GSettings hands its change notices to the thread-default main context of
// the thread that made it; ours go to a context of their own, drained by the
// calls themselves, so nothing of this runs on the interface's main loop.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// The opened schema: one settings object per group, on one store.
struct Opened {
  BackendPtr backend;
  SchemaPtr schemas[kGroups];
  SettingsPtr settings[kGroups];

  GSettings* of(const Key& key) const { return settings[key.group].get(); }
};

Result<std::unique_ptr<Opened>> open_settings(const GSettingsPlace& place) {
  SourcePtr own_source;
  GSettingsSchemaSource* source = nullptr;
  if (!place.schema_dir.empty()) {
    GError* raw_error = nullptr;
    own_source.reset(g_settings_schema_source_new_from_directory(place.schema_dir.c_str(), nullptr, TRUE, &raw_error));
    const ErrorPtr error(raw_error);
    if (!own_source) {
      return fail(msg::desktop_proxy_schemas_unreadable(place.schema_dir.string(),
                                                         error ? std::string(error->message) : "unreadable"));
    }
    source = own_source.get();
  } else {
    source = g_settings_schema_source_get_default();  // none when no schema at all is installed
  }

  auto opened = std::make_unique<Opened>();
  for (std::size_t group = 0; group < kGroups; ++group) {
    const std::string id = schema_id(static_cast<Group>(group));
    opened->schemas[group].reset(source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr);
    if (!opened->schemas[group]) {
      return fail(msg::desktop_proxy_schema_missing(id));
    }
  }
  for (const Key& key : kKeys) {
    GSettingsSchema* schema = opened->schemas[key.group].get();
    bool fits = g_settings_schema_has_key(schema, key.name);
    if (fits) {
      const SchemaKeyPtr schema_key(g_settings_schema_get_key(schema, key.name));
      fits = g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key.get()), G_VARIANT_TYPE(key.type));
    }
    if (!fits) {
      return fail(msg::desktop_proxy_key_missing(schema_id(key.group), key.name, key.type));
    }
  }

  opened->backend.reset(place.backend ? G_SETTINGS_BACKEND(g_object_ref(place.backend)) : g_settings_backend_get_default());
  // GIO falls back to these when it finds no real store; whatever is written
  // there no other program ever sees.
  const std::string_view store = G_OBJECT_TYPE_NAME(opened->backend.get());
  if (store == "GMemorySettingsBackend" || store == "GNullSettingsBackend") {
    return fail(std::string(msg::kDesktopProxyMemoryOnly));
  }
  for (std::size_t group = 0; group < kGroups; ++group) {
    opened->settings[group].reset(g_settings_new_full(opened->schemas[group].get(), opened->backend.get(), nullptr));
    // Changes are held until the announcement, which hands each group to
    // the store in one write instead of one per key.
    g_settings_delay(opened->settings[group].get());
  }
  return opened;
}

class GSettingsSystemProxy final : public SystemProxy {
 public:
  explicit GSettingsSystemProxy(GSettingsPlace place) : place_(std::move(place)), context_(g_main_context_new()) {
    if (place_.backend) g_object_ref(place_.backend);
  }
  ~GSettingsSystemProxy() override {
    std::lock_guard lk(m_);
    {
      const ContextScope scope(context_.get());
      opened_.reset();
    }
    if (place_.backend) g_object_unref(place_.backend);
  }
  GSettingsSystemProxy(const GSettingsSystemProxy&) = delete;
  GSettingsSystemProxy& operator=(const GSettingsSystemProxy&) = delete;

  // The desktop has no separate detection flag ("auto" without an address
  // is its detection, and the lease leaves that mode): ConnectionSettings
  // is never set here.
  Result<std::optional<ProxyValue>> read(ProxySetting setting) override {
    if (setting == ProxySetting::ConnectionSettings) return std::nullopt;
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    switch (setting) {
      case ProxySetting::Enable:
        return ProxyValue(std::uint32_t{mode() == "manual" ? 1u : 0u});
      case ProxySetting::Server: {
        DesktopProxyEndpoints endpoints;
        for (std::size_t protocol = 0; protocol < endpoints.size(); ++protocol) {
          std::string host = get_string(host_key(protocol));
          const gint port = g_settings_get_int(opened_->of(port_key(protocol)), "port");
          // The desktop's rule: a protocol has a proxy when both are set.
          if (!host.empty() && port > 0 && port <= 65535) {
            endpoints[protocol] = DesktopProxyEndpoint{std::move(host), static_cast<std::uint16_t>(port)};
          }
        }
        // A host the text cannot carry reads as none; the saved desktop
        // settings still hold it exactly.
        auto text_value = proxy_server_text(endpoints);
        if (!text_value) return std::nullopt;
        return ProxyValue(std::move(*text_value));
      }
      case ProxySetting::Override: {
        gchar** hosts = g_settings_get_strv(opened_->of(kIgnoreHosts), kIgnoreHosts.name);
        std::vector<std::string> list;
        for (gchar** host = hosts; *host != nullptr; ++host) list.emplace_back(*host);
        g_strfreev(hosts);
        return ProxyValue(proxy_override_text(list));
      }
      case ProxySetting::AutoConfigUrl:
        if (mode() != "auto") return std::nullopt;
        return ProxyValue(get_string(kAutoconfigUrl));
      case ProxySetting::ConnectionSettings:
        break;
    }
    return std::nullopt;
  }

  Status write(ProxySetting setting, const ProxyValue& value) override {
    if (setting == ProxySetting::ConnectionSettings) return ok();
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    const auto* number = std::get_if<std::uint32_t>(&value);
    const auto* text_value = std::get_if<std::string>(&value);
    if (setting == ProxySetting::Enable && number) return set_enabled(*number != 0);
    if (setting == ProxySetting::Enable || !text_value) {
      return fail(msg::desktop_proxy_type_unplaced(proxy_setting_name(setting), to_raw_proxy_value(value).type));
    }
    switch (setting) {
      case ProxySetting::Server: {
        TOVRA_ASSIGN(const DesktopProxyEndpoints endpoints, parse_proxy_server_text(*text_value));
        return set_endpoints(endpoints);
      }
      case ProxySetting::Override: {
        const std::vector<std::string> hosts = ignore_hosts_from_override(*text_value);
        std::vector<const gchar*> list;
        for (const std::string& host : hosts) list.push_back(host.c_str());
        list.push_back(nullptr);
        return set(kIgnoreHosts, g_variant_new_strv(list.data(), static_cast<gssize>(hosts.size())));
      }
      case ProxySetting::AutoConfigUrl:
        TOVRA_TRY(set(kAutoconfigUrl, g_variant_new_string(text_value->c_str())));
        return set(kMode, g_variant_new_string("auto"));
      case ProxySetting::Enable:
      case ProxySetting::ConnectionSettings:
        break;
    }
    return ok();
  }

  Status remove(ProxySetting setting) override {
    if (setting == ProxySetting::ConnectionSettings) return ok();
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    switch (setting) {
      case ProxySetting::Enable:
        return set_enabled(false);
      case ProxySetting::Server:
        return set_endpoints({});
      case ProxySetting::Override:
        return reset(kIgnoreHosts);
      case ProxySetting::AutoConfigUrl:
        TOVRA_TRY(reset(kAutoconfigUrl));
        if (mode() == "auto") return set(kMode, g_variant_new_string("none"));
        return ok();
      case ProxySetting::ConnectionSettings:
        break;
    }
    return ok();
  }

  // Waits until the store has taken every change, then checks that it kept
  // them: a store that cannot save (dconf without its session bus) takes
  // the writes and quietly drops them.
  Status announce_change() override {
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    // The root group, which holds the mode, goes last: a manual proxy is
    // switched on only once its hosts and ports are in place.
    for (std::size_t group = kGroups; group-- > 0;) g_settings_apply(opened_->settings[group].get());
    g_settings_sync();
    std::string lost;
    for (const auto& [index, expected] : written_) {
      const VariantPtr user(g_settings_get_user_value(opened_->of(kKeys[index]), kKeys[index].name));
      const bool kept = expected ? user && g_variant_equal(user.get(), expected.get()) : !user;
      if (!kept) lost += (lost.empty() ? "" : ", ") + key_path(kKeys[index]);
    }
    written_.clear();
    if (!lost.empty()) {
      return fail(msg::desktop_proxy_change_lost(lost));
    }
    return ok();
  }

  Result<std::optional<std::string>> save_desktop_settings() override {
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    json::Object saved;
    for (const Key& key : kKeys) {
      const VariantPtr user(g_settings_get_user_value(opened_->of(key), key.name));
      if (!user) continue;  // not set: the restore resets it
      const CharPtr printed(g_variant_print(user.get(), FALSE));
      saved.set(key_path(key), std::string(printed.get()));
    }
    return json::to_compact(json::Value(std::move(saved)));
  }

  Status restore_desktop_settings(std::string_view text) override {
    std::lock_guard lk(m_);
    const ContextScope scope(context_.get());
    TOVRA_TRY(open());
    const auto unreadable = [](std::string_view why) {
      return fail(msg::desktop_proxy_saved_unreadable(why));
    };
    auto parsed = json::parse(text);
    if (!parsed) return unreadable(parsed.error().message);
    if (!parsed->is_object()) return unreadable(msg::kDesktopProxySavedNotObject);
    std::vector<VariantPtr> values(kKeyCount);
    for (const json::Member& member : parsed->as_object()) {
      std::size_t index = 0;
      while (index < kKeyCount && key_path(kKeys[index]) != member.key) ++index;
      if (index == kKeyCount) return unreadable(msg::desktop_proxy_saved_unknown_key(member.key));
      if (!member.value.is_string()) return unreadable(msg::desktop_proxy_saved_not_text(member.key));
      GError* raw_error = nullptr;
      values[index].reset(g_variant_parse(G_VARIANT_TYPE(kKeys[index].type), member.value.as_string().c_str(), nullptr,
                                          nullptr, &raw_error));
      const ErrorPtr error(raw_error);
      if (!values[index]) return unreadable(member.key + ": " + (error ? error->message : "not a value"));
      const SchemaKeyPtr schema_key(g_settings_schema_get_key(opened_->schemas[kKeys[index].group].get(), kKeys[index].name));
      if (!g_settings_schema_key_range_check(schema_key.get(), values[index].get())) {
        return unreadable(msg::desktop_proxy_saved_out_of_range(member.key));
      }
    }
    // Every key is tried; the errors are joined.
    Error errors;
    for (std::size_t index = 0; index < kKeyCount; ++index) {
      Status done = values[index] ? set(kKeys[index], g_variant_ref(values[index].get())) : reset(kKeys[index]);
      if (!done) errors.append(done.error().message);
    }
    if (!errors.message.empty()) return fail(std::move(errors));
    return ok();
  }

 private:
  Status open() {
    if (opened_) return ok();
    TOVRA_ASSIGN(opened_, open_settings(place_));
    return ok();
  }

  std::string get_string(const Key& key) const {
    const CharPtr value(g_settings_get_string(opened_->of(key), key.name));
    return value ? std::string(value.get()) : std::string();
  }
  std::string mode() const { return get_string(kMode); }

  // Takes `value` (floating or a reference of its own).
  Status set(const Key& key, GVariant* value) {
    VariantPtr held(g_variant_take_ref(value));
    TOVRA_TRY(writable(key));
    if (!g_settings_set_value(opened_->of(key), key.name, held.get())) {
      return fail(msg::desktop_proxy_setting_not_written(key_path(key)));
    }
    written_[key_index(key)] = std::move(held);
    return ok();
  }
  Status reset(const Key& key) {
    TOVRA_TRY(writable(key));
    g_settings_reset(opened_->of(key), key.name);
    written_[key_index(key)] = nullptr;
    return ok();
  }
  Status writable(const Key& key) const {
    if (g_settings_is_writable(opened_->of(key), key.name)) return ok();
    return fail(msg::desktop_proxy_setting_locked(key_path(key)));
  }

  // Turning the manual proxy off leaves a PAC address as it is.
  Status set_enabled(bool enabled) {
    if (enabled) return set(kMode, g_variant_new_string("manual"));
    if (mode() == "manual") return set(kMode, g_variant_new_string("none"));
    return ok();
  }
  Status set_endpoints(const DesktopProxyEndpoints& endpoints) {
    for (std::size_t protocol = 0; protocol < endpoints.size(); ++protocol) {
      if (const auto& endpoint = endpoints[protocol]) {
        TOVRA_TRY(set(host_key(protocol), g_variant_new_string(endpoint->host.c_str())));
        TOVRA_TRY(set(port_key(protocol), g_variant_new_int32(endpoint->port)));
      } else {
        TOVRA_TRY(reset(host_key(protocol)));
        TOVRA_TRY(reset(port_key(protocol)));
      }
    }
    return ok();
  }

  std::mutex m_;
  GSettingsPlace place_;
  ContextPtr context_;
  std::unique_ptr<Opened> opened_;
  // Since the last announcement: each changed key's value, none for a reset.
  std::map<std::size_t, VariantPtr> written_;
};

}  // namespace

std::unique_ptr<SystemProxy> make_gsettings_system_proxy(GSettingsPlace place) {
  return std::make_unique<GSettingsSystemProxy>(std::move(place));
}

std::unique_ptr<SystemProxy> make_system_proxy(RegistryStore& /*registry*/) { return make_gsettings_system_proxy(); }

}  // namespace tovra::platform
