/*
 * Turns a settings record into JSON and back, with the row list TOVRA_SETTINGS_TABLE driving each
 * pass: a macro per pass picks the reader or writer for a row by its kind. Reading starts from the
 * defaults and fills fields by row index; writing goes through the rows in table order. A secret
 * lives in two members, its plain text and a kept_ value holding stored text that could not be
 * unprotected. The rest of the code keeps that pair consistent, so that an unreadable secret
 * survives loads, writes, backups and edits until a new value replaces it.
 */
#include "desktop/state/records/settings.h"

#include <array>

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/protected_value.h"
#include "desktop/state/records/record_io.h"

namespace tovra::state {

namespace {

// The keys in table order, as the record reader takes them.
constexpr auto kKeys = [] {
  std::array<std::string_view, kSettingsKeyCount> keys{};
  // Position i here is the index read_field receives, so keys and fields pair up only while
  // kSettingRows and TOVRA_SETTINGS_TABLE have the same order.
  for (std::size_t i = 0; i < kSettingsKeyCount; ++i) keys[i] = kSettingRows[i].key;
  return keys;
}();

constexpr json::RecordSpec kSpec{"struct TovraSettings", kKeys.data(), kSettingsKeyCount};

// ---- reading ----------------------------------------------------------------

// Whether secrets come in their file form (protected) or plain.
enum class SecretForm { File, Plain };

// One method per row kind, named as the kind is in the table. Templated on the source so that JSON
// text and an already parsed value are read by the same rules.
template <class Src>
struct FieldReader {
  Src& src;
  SecretForm secrets;

  Status U32(std::uint32_t& v) {
    // The source gets the field's upper bound, which is what lets the cast below narrow without
    // losing bits.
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
    // Null is tried first and leaves the field empty, a third state distinct from false.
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
    // Drops what the field held before, such as a default list, so that the items read replace it
    // instead of being appended.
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
    // Cleared for both forms: a kept text left from before must not sit beside the value just
    // read.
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
  // A field whose key is never handed to read_field keeps its default.
  TovraSettings s = default_settings();
  FieldReader<Src> r{src, secrets};
  // The table expands to a chain of tests in which k counts the rows: for index 2 the tests
  // against 0 and 1 fail, and the third row's reader runs and returns its status. A kind without
  // its own TOVRA_READ_ macro does not compile.
  auto read_field = [&](std::size_t index) -> Status {
    std::size_t k = 0;
#define TOVRA_READ_FIELD(kind, name, ...) \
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
// Each Secret row therefore needs a kept_ member beside its field.
#define TOVRA_READ_Secret(f) r.Secret(s.f, s.kept_##f)
    TOVRA_SETTINGS_TABLE(TOVRA_READ_FIELD)
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kSpec, read_field));
  return s;
}

// ---- writing ----------------------------------------------------------------

struct FieldWriter {
  json::ObjectWriter& w;
  bool file_form;
  // The first failure of a secret; the field methods return nothing, so the caller must look here
  // after the last row.
  Status status = ok();

  void U32(std::string_view k, std::uint32_t v) { w.number(k, v); }
  void U16(std::string_view k, std::uint16_t v) { w.number(k, v); }
  void U64(std::string_view k, std::uint64_t v) { w.number(k, v); }
  void I64(std::string_view k, std::int64_t v) { w.signed_number(k, v); }
  void Bool(std::string_view k, bool v) { w.boolean(k, v); }
  void OptBool(std::string_view k, const std::optional<bool>& v) {
    // An empty value still writes its key, with null, which OptBool reads back as empty.
    if (v) w.boolean(k, *v); else w.key(k) += "null";
  }
  void Text(std::string_view k, const std::string& v) { w.string(k, v); }
  void Rules(std::string_view k, const std::vector<AppRule>& v) { write_app_rules(w.key(k), v, w.child_level()); }
  void Values(std::string_view k, const std::vector<json::Value>& v) {
    // A negative level means compact output, so each item follows the form of the object around
    // it.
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
    // Kept text is written back only while the plain value is empty; a secret entered since then
    // wins and is protected afresh.
    if (v.empty() && kept) {
      w.string(k, kept->stored);
      return;
    }
    auto stored = protect_value(v);
    if (!stored) {
      // Later failures do not overwrite the first. The empty string completes the member so the
      // remaining rows can still be written; serialize_settings then discards the whole text.
      if (status) status = fail(msg::setting_not_protected(k, stored.error().message));
      w.string(k, "");
      return;
    }
    w.string(k, *stored);
  }
};

void write_settings(FieldWriter& fw, const TovraSettings& s) {
#define TOVRA_WRITE_FIELD(kind, name, ...) TOVRA_WRITE_##kind(name);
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
  TOVRA_SETTINGS_TABLE(TOVRA_WRITE_FIELD)
}

}  // namespace

TovraSettings default_settings() { return TovraSettings{}; }

// The secrets' own handling, once per Secret row of the table.
#define TOVRA_FOR_SECRET(kind, name, ...) TOVRA_IF_SECRET_##kind(TOVRA_SECRET(name))

// Received settings cannot show a secret that is unreadable here; it arrives as an empty string.
// Without this step, installing them would lose the stored text. A nonempty received value counts
// as a new secret and gets nothing carried over.
void carry_kept_secrets(const TovraSettings& live, TovraSettings& received) {
  const auto carry = [](const std::string& value, std::optional<KeptProtectedValue>& kept,
                        const std::optional<KeptProtectedValue>& live_kept) {
    if (value.empty() && !kept) kept = live_kept;
  };
#define TOVRA_SECRET(f) carry(received.f, received.kept_##f, live.kept_##f);
  TOVRA_SETTINGS_TABLE(TOVRA_FOR_SECRET)
#undef TOVRA_SECRET
}

json::Value settings_backup_value(const TovraSettings& settings) {
  json::Value value = settings_to_value(settings);
  const auto put_kept = [&](const std::string& key, const std::string& plain,
                            const std::optional<KeptProtectedValue>& kept) {
    // settings_to_value gives "" for an unreadable secret; its stored text goes there instead, for
    // read_backup_secrets to recognise by its prefix.
    if (plain.empty() && kept) value.as_object().set(key, json::Value(kept->stored));
  };
#define TOVRA_SECRET(f) put_kept(#f, settings.f, settings.kept_##f);
  TOVRA_SETTINGS_TABLE(TOVRA_FOR_SECRET)
#undef TOVRA_SECRET
  return value;
}

// Second step after a plain read, which leaves protected text sitting in the value itself. Text
// without the prefix is already plain and stays untouched.
void read_backup_secrets(TovraSettings& settings) {
  const auto read = [](std::string& value, std::optional<KeptProtectedValue>& kept) {
    if (!value.starts_with(kProtectedPrefix)) return;
    auto plain = unprotect_value(value);
    if (plain) {
      value = std::move(plain->text);
      kept.reset();
    } else {
      kept = KeptProtectedValue{std::move(value), plain.error().message};
      // A moved-from string has no guaranteed content, and the writers use the kept text only when
      // the value is empty.
      value.clear();
    }
  };
#define TOVRA_SECRET(f) read(settings.f, settings.kept_##f);
  TOVRA_SETTINGS_TABLE(TOVRA_FOR_SECRET)
#undef TOVRA_SECRET
}

// The pointers lead into `settings`, so the result must not outlive it or a change to its kept
// values.
std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept_secrets(const TovraSettings& settings) {
  std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept;
#define TOVRA_SECRET(f) \
  if (settings.kept_##f) kept.emplace_back(#f, &*settings.kept_##f);
  TOVRA_SETTINGS_TABLE(TOVRA_FOR_SECRET)
#undef TOVRA_SECRET
  return kept;
}

bool same_setting(const TovraSettings& a, const TovraSettings& b, std::size_t index) {
  return visit_setting(a, index, [&](const auto& value) {
    return visit_setting(b, index, [&](const auto& other) {
      // The nested visit is compiled for every pairing of field types, including ones with no ==
      // between them; the constexpr test removes those comparisons.
      if constexpr (std::is_same_v<decltype(value), decltype(other)>) {
        return value == other;
      } else {
        return false;  // never: both fields are the same member
      }
    });
  });
}

Result<TovraSettings> parse_settings_json(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_settings(src, SecretForm::File); });
}

// Secrets are taken literally here, so protected text from a backup remains in the value until
// read_backup_secrets has run.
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
  // Checked before the text is handed out, since a secret that failed to protect stands in it as
  // "" and saving that would erase it.
  if (!fw.status) return fail(fw.status.error());
  return out;
}

// Secrets come out in plain text. The plain form never sets the writer's status, so there is none
// to check.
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
#define TOVRA_VALUE_FIELD(kind, name, ...) o.set(#name, TOVRA_VALUE_##kind(s.name));
// Widened explicitly so that the narrower unsigned kinds become the same JSON number type as U64.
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
  TOVRA_SETTINGS_TABLE(TOVRA_VALUE_FIELD)
  return json::Value(std::move(o));
}

}  // namespace tovra::state
