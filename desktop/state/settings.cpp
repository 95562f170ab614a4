#include "desktop/state/settings.h"

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "desktop/state/protected_value.h"
#include "desktop/state/record_io.h"

namespace tovra::state {

// The 81 keys in their fixed order, with the kind of each. Secret is a text
// that settings.json stores protected.
#define TOVRA_SETTINGS_FIELDS(X)        \
  X(U32, settings_schema_version)       \
  X(U32, settings_honesty_version)      \
  X(Text, connection_mode)              \
  X(Text, view_mode)                    \
  X(Text, theme)                        \
  X(OptBool, follow_provider_theme)     \
  X(Text, selected_server_id)           \
  X(Bool, welcome_seen)                 \
  X(Bool, auto_reconnect)               \
  X(Bool, fastest_enabled)              \
  X(Secret, subscription_url)           \
  X(Text, routing_profile)              \
  X(Bool, provider_route)               \
  X(Bool, bypass_lan)                   \
  X(Bool, dns_hijack)                   \
  X(Text, apps_mode)                    \
  X(Rules, app_rules)                   \
  X(Values, premium_route_rules)        \
  X(Bool, launch_at_login)              \
  X(Bool, start_minimized)              \
  X(Bool, minimize_to_tray)             \
  X(Bool, auto_update_subscription)     \
  X(U64, last_subscription_update_ms)   \
  X(U16, proxy_port)                    \
  X(U16, tun_mtu)                       \
  X(Text, dns_strategy)                 \
  X(Text, log_level)                    \
  X(Bool, strict_route)                 \
  X(Bool, block_quic)                   \
  X(Bool, clash_api_enabled)            \
  X(U16, clash_api_port)                \
  X(Bool, block_ads)                    \
  X(Bool, health_check_enabled)         \
  X(Text, health_check_url)             \
  X(Text, dns_primary)                  \
  X(Text, dns_secondary)                \
  X(U64, reconnect_delay_ms)            \
  X(Text, language)                     \
  X(Bool, kill_switch)                  \
  X(Bool, ping_on_start)                \
  X(Bool, refresh_subscription_on_start) \
  X(Bool, subscription_expire_notify)   \
  X(U64, subscription_expire_days)      \
  X(Bool, send_hwid)                    \
  X(Text, custom_user_agent)            \
  X(Text, remote_dns)                   \
  X(Text, local_dns)                    \
  X(Text, tun_dns)                      \
  X(Bool, fake_dns)                     \
  X(Bool, global_proxy)                 \
  X(Bool, allow_lan)                    \
  X(Bool, allow_hotspot_clients)        \
  X(Bool, lan_proxy)                    \
  X(U64, tcp_idle_timeout)              \
  X(U64, max_tcp_connections)           \
  X(U64, max_udp_connections)           \
  X(Text, ip_family)                    \
  X(Bool, sniffing)                     \
  X(Bool, mux_enabled)                  \
  X(I64, mux_concurrency)               \
  X(Text, xudp_action)                  \
  X(Bool, tls_fragment_enabled)         \
  X(Text, fragment_packets)             \
  X(Text, fragment_length)              \
  X(Text, fragment_interval)            \
  X(Bool, noises_enabled)               \
  X(Text, noise_type)                   \
  X(Text, noise_packet)                 \
  X(Text, noise_delay)                  \
  X(Text, server_sort)                  \
  X(Text, connect_button_mode)          \
  X(Bool, proxy_only_button)            \
  X(Text, ping_method)                  \
  X(Text, ping_test_url)                \
  X(U64, ping_timeout_ms)               \
  X(Text, ping_display_unit)            \
  X(Text, ping_display_style)           \
  X(Bool, socks_auth_required)          \
  X(Text, socks_username)               \
  X(Secret, socks_password)             \
  X(Bool, block_udp_in_socks)

namespace {

#define TOVRA_KEY_NAME(kind, name) #name,
constexpr std::string_view kKeys[] = {TOVRA_SETTINGS_FIELDS(TOVRA_KEY_NAME)};
#undef TOVRA_KEY_NAME
static_assert(std::size(kKeys) == kSettingsKeyCount);

constexpr json::RecordSpec kSpec{"struct TovraSettings", kKeys, kSettingsKeyCount};

// ---- reading ----------------------------------------------------------------

// Whether secrets come in their file form (protected) or plain.
enum class SecretForm { File, Plain };

template <class Src>
struct FieldReader {
  Src& src;
  SecretForm secrets;

  Status U32(std::uint32_t& v) {
    TOVRA_ASSIGN(auto n, src.unsigned_int(UINT32_MAX, "u32"));
    v = static_cast<std::uint32_t>(n);
    return ok();
  }
  Status U16(std::uint16_t& v) {
    TOVRA_ASSIGN(auto n, src.unsigned_int(UINT16_MAX, "u16"));
    v = static_cast<std::uint16_t>(n);
    return ok();
  }
  Status U64(std::uint64_t& v) {
    TOVRA_ASSIGN(v, src.unsigned_int(UINT64_MAX, "u64"));
    return ok();
  }
  Status I64(std::int64_t& v) {
    TOVRA_ASSIGN(v, src.signed_int());
    return ok();
  }
  Status Bool(bool& v) {
    TOVRA_ASSIGN(v, src.boolean());
    return ok();
  }
  Status OptBool(std::optional<bool>& v) {
    TOVRA_ASSIGN(bool is_null, src.take_null());
    if (is_null) {
      v.reset();
      return ok();
    }
    TOVRA_ASSIGN(bool b, src.boolean());
    v = b;
    return ok();
  }
  Status Text(std::string& v) {
    TOVRA_ASSIGN(v, src.string());
    return ok();
  }
  Status Rules(std::vector<AppRule>& v) {
    TOVRA_ASSIGN(v, read_app_rules(src));
    return ok();
  }
  Status Values(std::vector<json::Value>& v) {
    v.clear();
    TOVRA_TRY(src.begin_list("a sequence"));
    while (true) {
      TOVRA_ASSIGN(bool more, src.next_item());
      if (!more) break;
      TOVRA_ASSIGN(json::Value item, src.value());
      v.push_back(std::move(item));
    }
    return ok();
  }
  Status Secret(std::string& v, std::optional<KeptProtectedValue>& kept) {
    TOVRA_ASSIGN(std::string stored, src.string());
    kept.reset();
    if (secrets == SecretForm::Plain) {
      v = std::move(stored);
      return ok();
    }
    auto plain = unprotect_value(stored);
    if (plain) {
      v = std::move(plain->text);
    } else {
      // Keep what the file holds so that the next write does not lose it.
      v.clear();
      kept = KeptProtectedValue{std::move(stored), plain.error().message};
    }
    return ok();
  }
};

template <class Src>
Result<TovraSettings> read_settings(Src& src, SecretForm secrets) {
  TovraSettings s = default_settings();
  FieldReader<Src> r{src, secrets};
  auto read_field = [&](std::size_t index) -> Status {
    std::size_t k = 0;
#define TOVRA_READ_FIELD(kind, name) \
  if (index == k++) return TOVRA_READ_##kind(name);
#define TOVRA_READ_U32(f) r.U32(s.f)
#define TOVRA_READ_U16(f) r.U16(s.f)
#define TOVRA_READ_U64(f) r.U64(s.f)
#define TOVRA_READ_I64(f) r.I64(s.f)
#define TOVRA_READ_Bool(f) r.Bool(s.f)
#define TOVRA_READ_OptBool(f) r.OptBool(s.f)
#define TOVRA_READ_Text(f) r.Text(s.f)
#define TOVRA_READ_Rules(f) r.Rules(s.f)
#define TOVRA_READ_Values(f) r.Values(s.f)
#define TOVRA_READ_Secret(f) r.Secret(s.f, s.kept_##f)
    TOVRA_SETTINGS_FIELDS(TOVRA_READ_FIELD)
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kSpec, read_field));
  return s;
}

// ---- writing ----------------------------------------------------------------

struct FieldWriter {
  json::ObjectWriter& w;
  bool file_form;
  Status status = ok();

  void U32(std::string_view k, std::uint32_t v) { w.number(k, v); }
  void U16(std::string_view k, std::uint16_t v) { w.number(k, v); }
  void U64(std::string_view k, std::uint64_t v) { w.number(k, v); }
  void I64(std::string_view k, std::int64_t v) { w.signed_number(k, v); }
  void Bool(std::string_view k, bool v) { w.boolean(k, v); }
  void OptBool(std::string_view k, const std::optional<bool>& v) {
    if (v) w.boolean(k, *v); else w.key(k) += "null";
  }
  void Text(std::string_view k, const std::string& v) { w.string(k, v); }
  void Rules(std::string_view k, const std::vector<AppRule>& v) { write_app_rules(w.key(k), v, w.child_level()); }
  void Values(std::string_view k, const std::vector<json::Value>& v) {
    const int level = w.child_level();
    json::write_array(w.key(k), v, level, [](std::string& o, const json::Value& item, int lvl) {
      if (lvl >= 0) json::write_indented(o, item, lvl); else json::write_compact(o, item);
    });
  }
  void Secret(std::string_view k, const std::string& v, const std::optional<KeptProtectedValue>& kept) {
    if (!file_form) {
      w.string(k, v);
      return;
    }
    if (v.empty() && kept) {
      w.string(k, kept->stored);
      return;
    }
    auto stored = protect_value(v);
    if (!stored) {
      if (status) status = fail("failed to protect " + std::string(k) + ": " + stored.error().message);
      w.string(k, "");
      return;
    }
    w.string(k, *stored);
  }
};

void write_settings(FieldWriter& fw, const TovraSettings& s) {
#define TOVRA_WRITE_FIELD(kind, name) TOVRA_WRITE_##kind(name);
#define TOVRA_WRITE_U32(f) fw.U32(#f, s.f)
#define TOVRA_WRITE_U16(f) fw.U16(#f, s.f)
#define TOVRA_WRITE_U64(f) fw.U64(#f, s.f)
#define TOVRA_WRITE_I64(f) fw.I64(#f, s.f)
#define TOVRA_WRITE_Bool(f) fw.Bool(#f, s.f)
#define TOVRA_WRITE_OptBool(f) fw.OptBool(#f, s.f)
#define TOVRA_WRITE_Text(f) fw.Text(#f, s.f)
#define TOVRA_WRITE_Rules(f) fw.Rules(#f, s.f)
#define TOVRA_WRITE_Values(f) fw.Values(#f, s.f)
#define TOVRA_WRITE_Secret(f) fw.Secret(#f, s.f, s.kept_##f)
  TOVRA_SETTINGS_FIELDS(TOVRA_WRITE_FIELD)
}

}  // namespace

TovraSettings default_settings() { return TovraSettings{}; }

void carry_kept_secrets(const TovraSettings& live, TovraSettings& received) {
  const auto carry = [](const std::string& value, std::optional<KeptProtectedValue>& kept,
                        const std::optional<KeptProtectedValue>& live_kept) {
    if (value.empty() && !kept) kept = live_kept;
  };
  carry(received.subscription_url, received.kept_subscription_url, live.kept_subscription_url);
  carry(received.socks_password, received.kept_socks_password, live.kept_socks_password);
}

json::Value settings_backup_value(const TovraSettings& settings) {
  json::Value value = settings_to_value(settings);
  const auto put_kept = [&](const std::string& key, const std::string& plain,
                            const std::optional<KeptProtectedValue>& kept) {
    if (plain.empty() && kept) value.as_object().set(key, json::Value(kept->stored));
  };
  put_kept("subscription_url", settings.subscription_url, settings.kept_subscription_url);
  put_kept("socks_password", settings.socks_password, settings.kept_socks_password);
  return value;
}

void read_backup_secrets(TovraSettings& settings) {
  const auto read = [](std::string& value, std::optional<KeptProtectedValue>& kept) {
    if (!value.starts_with(kProtectedPrefix)) return;
    auto plain = unprotect_value(value);
    if (plain) {
      value = std::move(plain->text);
      kept.reset();
    } else {
      kept = KeptProtectedValue{std::move(value), plain.error().message};
      value.clear();
    }
  };
  read(settings.subscription_url, settings.kept_subscription_url);
  read(settings.socks_password, settings.kept_socks_password);
}

std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept_secrets(const TovraSettings& settings) {
  std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept;
  if (settings.kept_subscription_url) kept.emplace_back("subscription_url", &*settings.kept_subscription_url);
  if (settings.kept_socks_password) kept.emplace_back("socks_password", &*settings.kept_socks_password);
  return kept;
}

Result<TovraSettings> parse_settings_json(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_settings(src, SecretForm::File); });
}

Result<TovraSettings> read_settings_value(const json::Value& value) {
  json::ValueSource src(value);
  return read_settings(src, SecretForm::Plain);
}

Result<std::string> serialize_settings(const TovraSettings& settings) {
  std::string out;
  json::ObjectWriter w(out, 0);
  FieldWriter fw{w, true};
  write_settings(fw, settings);
  w.finish();
  if (!fw.status) return fail(fw.status.error());
  return out;
}

void write_settings_compact(std::string& out, const TovraSettings& settings) {
  json::ObjectWriter w(out, -1);
  FieldWriter fw{w, false};
  write_settings(fw, settings);
  w.finish();
}

json::Value settings_to_value(const TovraSettings& s) {
  json::Object o;
  auto opt_bool = [](const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(nullptr); };
  auto values = [](const std::vector<json::Value>& v) { return json::Value(json::Array(v)); };
#define TOVRA_VALUE_FIELD(kind, name) o.set(#name, TOVRA_VALUE_##kind(s.name));
#define TOVRA_VALUE_U32(v) json::Value(static_cast<std::uint64_t>(v))
#define TOVRA_VALUE_U16(v) json::Value(static_cast<std::uint64_t>(v))
#define TOVRA_VALUE_U64(v) json::Value(v)
#define TOVRA_VALUE_I64(v) json::Value(v)
#define TOVRA_VALUE_Bool(v) json::Value(v)
#define TOVRA_VALUE_OptBool(v) opt_bool(v)
#define TOVRA_VALUE_Text(v) json::Value(v)
#define TOVRA_VALUE_Secret(v) json::Value(v)
#define TOVRA_VALUE_Rules(v) app_rules_to_json_value(v)
#define TOVRA_VALUE_Values(v) values(v)
  TOVRA_SETTINGS_FIELDS(TOVRA_VALUE_FIELD)
  return json::Value(std::move(o));
}

}  // namespace tovra::state
