#include "desktop/state/records/subscription_meta_record.h"

#include "common/json/object_writer.h"
#include "desktop/state/records/record_io.h"

namespace tovra::state {

using json::ObjectWriter;
using json::RecordSpec;
using json::TextSource;
using json::ValueSource;

namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;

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

json::Value optional_number_value(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

}  // namespace

Result<SubscriptionMeta> parse_subscription_meta_json(std::string_view text) {
  return json::read_text(text, [](TextSource& s) { return read_meta(s); });
}

Result<SubscriptionMeta> read_subscription_meta_value(const json::Value& value) {
  ValueSource s(value);
  return read_meta(s);
}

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

}  // namespace tovra::state
