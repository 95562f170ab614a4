/*
 * Turns lists of per-application rules into JSON and back. One templated reader serves both JSON
 * text and an already parsed value, so the two inputs follow the same rules; the writers produce
 * either text directly or a value tree. A failed read of one rule ends the whole read with that
 * error, and no partial list is returned.
 */
#include "desktop/state/records/app_rule.h"

#include "common/json/object_writer.h"
#include "desktop/state/records/record_io.h"

namespace tovra::state {

using json::ObjectWriter;
using json::RecordSpec;
using json::TextSource;
using json::ValueSource;

namespace {

// The position of a key here is the index that read_rule switches on, so reordering the keys
// without the cases would put values into the wrong fields.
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

// A rule without a source gets an explicit null in the tree, not an empty string.
json::Value optional_string_value(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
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
// The template's body is visible only in this source file, so other files can link only against
// the sources instantiated here.
template Result<std::vector<AppRule>> read_app_rules(TextSource&);
template Result<std::vector<AppRule>> read_app_rules(ValueSource&);

Result<std::vector<AppRule>> read_app_rules_value(const json::Value& value) {
  ValueSource s(value);
  return read_app_rules(s);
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

}  // namespace tovra::state
