/*
 * Turns the journal of saved proxy values into JSON text and back. Reading goes down through
 * nested readers, from the journal to the proxy state to its list of saved registry values, and
 * the first error at any level ends the whole parse. Writing mirrors that nesting in one output
 * string. Whether a later member's key is present carries meaning, so the reader and the writer
 * have to change together.
 */
#include "desktop/state/records/proxy_lease_record.h"

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "common/text/text.h"

namespace tovra::state {

using json::ObjectWriter;
using json::RecordSpec;
using json::TextSource;

namespace {

// The readers pass this as the upper limit, which makes their casts to 32 bits lossless:
// 4294967295 is accepted, 4294967296 is refused.
constexpr std::uint64_t kU32Max = UINT32_MAX;

// The read callback gets a position in this table, so its cases must follow the same order: 0 is
// the name, 1 the type, and the default case the data.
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
        // Text that does not decode fails the record, and with it the whole lease, rather than
        // leaving a value with missing bytes.
        if (!bytes) return fail(src.error("invalid value: string, expected base64 data"));
        v.data = std::move(*bytes);
        break;
      }
    }
    return ok();
  }));
  return v;
}

// An empty list reads as an empty vector, which the writer leaves out, so [] and an absent key
// mean the same.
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
        // Set by the key's presence, not its value: a null here means the URL was saved while
        // unset, whereas an absent key leaves the flag false.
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
      // The version is only checked to fit 32 bits; its value is passed on to the caller as read.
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

Result<WindowsProxyLeaseJournal> parse_windows_proxy_lease_json(std::string_view text) {
  return json::read_text(text, [](TextSource& s) { return read_lease(s); });
}

std::string serialize_windows_proxy_lease(const WindowsProxyLeaseJournal& lease) {
  std::string out;
  ObjectWriter w(out, 0);
  w.number("version", lease.version);
  {
    // The nested writer appends to the same string as the outer one, so it must finish before the
    // outer object is closed.
    std::string& o = w.key("original");
    ObjectWriter inner(o, 1);
    // These three are written whether set or not, unlike the members after them.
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
                          // Registry bytes need not be valid text, so they travel as base64: the
                          // bytes 01 00 00 00 become AQAAAA==.
                          item.string("data", text::base64_encode(v.data));
                          item.finish();
                        });
    }
    // Tests whether a text is held, not whether it has content: an empty one is still written.
    if (lease.original.desktop_settings) inner.string("desktop_settings", *lease.original.desktop_settings);
    inner.finish();
  }
  w.finish();
  return out;
}

}  // namespace tovra::state
