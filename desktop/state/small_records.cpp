#include "desktop/state/small_records.h"

#include "common/json/object_writer.h"
#include "common/text/text.h"
#include "desktop/state/record_io.h"

namespace tovra::state {

using json::ObjectWriter;
using json::RecordSpec;
using json::TextSource;
using json::ValueSource;

namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;
constexpr std::uint64_t kU32Max = UINT32_MAX;

// ---- SubscriptionMeta -------------------------------------------------------

constexpr std::string_view kMetaKeys[] = {
    "title",  "profile_title", "announce", "announce_url", "support_url", "web_page_url",
    "update_interval", "upload", "download", "total", "expire", "premium_features"};
constexpr RecordSpec kMetaSpec{"struct SubscriptionMeta", kMetaKeys, 12};

template <class Src>
Result<SubscriptionMeta> read_meta(Src& src) {
  SubscriptionMeta m;
  std::string* texts[] = {&m.title, &m.profile_title, &m.announce, &m.announce_url, &m.support_url, &m.web_page_url};
  std::optional<std::uint64_t>* numbers[] = {&m.update_interval, &m.upload, &m.download, &m.total, &m.expire};
  TOVRA_TRY(json::read_record(src, kMetaSpec, [&](std::size_t i) -> Status {
    if (i < 6) {
      TOVRA_ASSIGN(*texts[i], src.string());
    } else if (i < 11) {
      TOVRA_ASSIGN(*numbers[i - 6], json::read_optional_unsigned(src, kU64Max, "u64"));
    } else {
      TOVRA_ASSIGN(m.premium_features, src.string());
    }
    return ok();
  }));
  return m;
}

// ---- AppRule ----------------------------------------------------------------

constexpr std::string_view kRuleKeys[] = {"name", "path", "mode", "source"};
constexpr RecordSpec kRuleSpec{"struct AppRule", kRuleKeys, 4, 0b0111, 4};

template <class Src>
Result<AppRule> read_rule(Src& src) {
  AppRule r;
  TOVRA_TRY(json::read_record(src, kRuleSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: { TOVRA_ASSIGN(r.name, src.string()); break; }
      case 1: { TOVRA_ASSIGN(r.path, src.string()); break; }
      case 2: { TOVRA_ASSIGN(r.mode, src.string()); break; }
      default: { TOVRA_ASSIGN(r.source, json::read_optional_string(src)); break; }
    }
    return ok();
  }));
  return r;
}

// ---- WindowsProxyState and its lease ------------------------------------------

constexpr std::string_view kSavedValueKeys[] = {"name", "type", "data"};
constexpr RecordSpec kSavedValueSpec{"struct SavedRegistryValue", kSavedValueKeys, 3, 0b111, 3};

// "data" is the bytes in standard base64.
template <class Src>
Result<SavedRegistryValue> read_saved_value(Src& src) {
  SavedRegistryValue v;
  TOVRA_TRY(json::read_record(src, kSavedValueSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: { TOVRA_ASSIGN(v.name, src.string()); break; }
      case 1: {
        TOVRA_ASSIGN(auto type, src.unsigned_int(kU32Max, "u32"));
        v.type = static_cast<std::uint32_t>(type);
        break;
      }
      default: {
        TOVRA_ASSIGN(auto text, src.string());
        auto bytes = text::base64_decode(text);
        if (!bytes) return fail(src.error("invalid value: string, expected base64 data"));
        v.data = std::move(*bytes);
        break;
      }
    }
    return ok();
  }));
  return v;
}

template <class Src>
Result<std::vector<SavedRegistryValue>> read_saved_values(Src& src) {
  std::vector<SavedRegistryValue> values;
  TOVRA_TRY(src.begin_list("a sequence"));
  while (true) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_ASSIGN(SavedRegistryValue v, read_saved_value(src));
    values.push_back(std::move(v));
  }
  return values;
}

// The array form carries the first three members only.
constexpr std::string_view kProxyKeys[] = {"enabled", "server", "bypass", "auto_config_url", "other_types",
                                           "desktop_settings"};
constexpr RecordSpec kProxySpec{"struct WindowsProxyState", kProxyKeys, 6, 0, 2, 3};

template <class Src>
Result<WindowsProxyState> read_proxy_state(Src& src) {
  WindowsProxyState p;
  TOVRA_TRY(json::read_record(src, kProxySpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: {
        TOVRA_ASSIGN(auto n, json::read_optional_unsigned(src, kU32Max, "u32"));
        if (n) p.enabled = static_cast<std::uint32_t>(*n);
        break;
      }
      case 1: { TOVRA_ASSIGN(p.server, json::read_optional_string(src)); break; }
      case 2: { TOVRA_ASSIGN(p.bypass, json::read_optional_string(src)); break; }
      case 3: {
        p.auto_config_saved = true;
        TOVRA_ASSIGN(p.auto_config_url, json::read_optional_string(src));
        break;
      }
      case 4: { TOVRA_ASSIGN(p.other_types, read_saved_values(src)); break; }
      default: { TOVRA_ASSIGN(p.desktop_settings, json::read_optional_string(src)); break; }
    }
    return ok();
  }));
  return p;
}

constexpr std::string_view kLeaseKeys[] = {"version", "original"};
constexpr RecordSpec kLeaseSpec{"struct WindowsProxyLeaseJournal", kLeaseKeys, 2, 0b11, 2};

template <class Src>
Result<WindowsProxyLeaseJournal> read_lease(Src& src) {
  WindowsProxyLeaseJournal l;
  TOVRA_TRY(json::read_record(src, kLeaseSpec, [&](std::size_t i) -> Status {
    if (i == 0) {
      TOVRA_ASSIGN(auto v, src.unsigned_int(kU32Max, "u32"));
      l.version = static_cast<std::uint32_t>(v);
    } else {
      TOVRA_ASSIGN(l.original, read_proxy_state(src));
    }
    return ok();
  }));
  return l;
}

}  // namespace

template <class Src>
Result<std::vector<AppRule>> read_app_rules(Src& src) {
  std::vector<AppRule> rules;
  TOVRA_TRY(src.begin_list("a sequence"));
  while (true) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_ASSIGN(AppRule r, read_rule(src));
    rules.push_back(std::move(r));
  }
  return rules;
}
template Result<std::vector<AppRule>> read_app_rules(TextSource&);
template Result<std::vector<AppRule>> read_app_rules(ValueSource&);

// ---- public readers ---------------------------------------------------------------

Result<SubscriptionMeta> parse_subscription_meta_json(std::string_view text) {
  return json::read_text(text, [](TextSource& s) { return read_meta(s); });
}

Result<SubscriptionMeta> read_subscription_meta_value(const json::Value& value) {
  ValueSource s(value);
  return read_meta(s);
}

Result<std::vector<AppRule>> read_app_rules_value(const json::Value& value) {
  ValueSource s(value);
  return read_app_rules(s);
}

Result<WindowsProxyLeaseJournal> parse_windows_proxy_lease_json(std::string_view text) {
  return json::read_text(text, [](TextSource& s) { return read_lease(s); });
}

// ---- writers ------------------------------------------------------------------------

void write_subscription_meta(std::string& out, const SubscriptionMeta& m, int level) {
  ObjectWriter w(out, level);
  w.string("title", m.title);
  w.string("profile_title", m.profile_title);
  w.string("announce", m.announce);
  w.string("announce_url", m.announce_url);
  w.string("support_url", m.support_url);
  w.string("web_page_url", m.web_page_url);
  w.optional_number("update_interval", m.update_interval);
  w.optional_number("upload", m.upload);
  w.optional_number("download", m.download);
  w.optional_number("total", m.total);
  w.optional_number("expire", m.expire);
  w.string("premium_features", m.premium_features);
  w.finish();
}

std::string serialize_subscription_meta(const SubscriptionMeta& meta) {
  std::string out;
  write_subscription_meta(out, meta, 0);
  return out;
}

std::string subscription_meta_compact(const SubscriptionMeta& meta) {
  std::string out;
  write_subscription_meta(out, meta, -1);
  return out;
}

namespace {
json::Value optional_number_value(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}
json::Value optional_string_value(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}
}  // namespace

json::Value subscription_meta_to_value(const SubscriptionMeta& m) {
  json::Object o;
  o.set("title", m.title);
  o.set("profile_title", m.profile_title);
  o.set("announce", m.announce);
  o.set("announce_url", m.announce_url);
  o.set("support_url", m.support_url);
  o.set("web_page_url", m.web_page_url);
  o.set("update_interval", optional_number_value(m.update_interval));
  o.set("upload", optional_number_value(m.upload));
  o.set("download", optional_number_value(m.download));
  o.set("total", optional_number_value(m.total));
  o.set("expire", optional_number_value(m.expire));
  o.set("premium_features", m.premium_features);
  return json::Value(std::move(o));
}

void write_app_rules(std::string& out, const std::vector<AppRule>& rules, int level) {
  json::write_array(out, rules, level, [](std::string& o, const AppRule& r, int lvl) {
    ObjectWriter w(o, lvl);
    w.string("name", r.name);
    w.string("path", r.path);
    w.string("mode", r.mode);
    w.optional_string("source", r.source);
    w.finish();
  });
}

json::Value app_rules_to_json_value(const std::vector<AppRule>& rules) {
  json::Array items;
  items.reserve(rules.size());
  for (const AppRule& r : rules) {
    json::Object o;
    o.set("name", r.name);
    o.set("path", r.path);
    o.set("mode", r.mode);
    o.set("source", optional_string_value(r.source));
    items.emplace_back(std::move(o));
  }
  return json::Value(std::move(items));
}

std::string serialize_windows_proxy_lease(const WindowsProxyLeaseJournal& lease) {
  std::string out;
  ObjectWriter w(out, 0);
  w.number("version", lease.version);
  {
    std::string& o = w.key("original");
    ObjectWriter inner(o, 1);
    inner.optional_number("enabled", lease.original.enabled);
    inner.optional_string("server", lease.original.server);
    inner.optional_string("bypass", lease.original.bypass);
    // The later members only when there is something to say, so a lease
    // without them is byte for byte what older versions wrote.
    if (lease.original.auto_config_saved) inner.optional_string("auto_config_url", lease.original.auto_config_url);
    if (!lease.original.other_types.empty()) {
      json::write_array(inner.key("other_types"), lease.original.other_types, inner.child_level(),
                        [](std::string& item_out, const SavedRegistryValue& v, int lvl) {
                          ObjectWriter item(item_out, lvl);
                          item.string("name", v.name);
                          item.number("type", v.type);
                          item.string("data", text::base64_encode(v.data));
                          item.finish();
                        });
    }
    if (lease.original.desktop_settings) inner.string("desktop_settings", *lease.original.desktop_settings);
    inner.finish();
  }
  w.finish();
  return out;
}

}  // namespace tovra::state
