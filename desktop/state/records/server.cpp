#include "desktop/state/records/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <future>
#include <span>
#include <unordered_map>

#include "common/json/object_writer.h"
#include "common/json/reader.h"
#include "common/json/record_source.h"
#include "desktop/state/records/messages.h"

namespace tovra::state {

namespace {

constexpr std::string_view kKeys[] = {"id",   "order",        "name", "protocol", "address",
                                      "port", "tag",          "country_code", "flag", "ping",
                                      "available", "raw", "provider_route", "provider_rule_set"};
static_assert(std::size(kKeys) == kServerKeyCount);
constexpr json::RecordSpec kSpec{"struct TovraServer", kKeys, kServerKeyCount};

// The check kept per sealed text: it tells that a file changed since this
// program wrote it, not a forgery (whoever may write the file may write
// plain values just as well). Four lanes of words for speed: a rewrite
// checks megabytes.
std::uint64_t text_check(std::string_view text) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t lane[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull};
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * l, 8);
      lane[l] = (lane[l] ^ w) * kMul;
      lane[l] ^= lane[l] >> 29;
    }
  }
  std::uint64_t h = text.size() * kMul;
  for (; n > 0; ++p, --n) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  for (const std::uint64_t l : lane) {
    h = (h ^ l) * kMul;
    h ^= h >> 31;
  }
  return h;
}

std::uint64_t combine(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Where a server connects: servers with equal `raw` values nearly always
// share it, and it is cheap to hash.
std::uint64_t endpoint_hash(const TovraServer& s) {
  std::uint64_t h = combine(std::hash<std::string_view>{}(s.address), s.port);
  return combine(h, std::hash<std::string_view>{}(s.protocol));
}

// The protected texts of a written servers.json by the plain value they
// hold. A text is handed out only while the file's bytes at its place still
// check as written. Asked in list order: a list that kept its order is
// matched server by server, and only a server found elsewhere builds the
// index by endpoint.
class SealedTexts {
 public:
  SealedTexts() = default;
  // Asked first for the server at `first_guess` of the old list.
  SealedTexts(const SealedRawSource& source, std::size_t first_guess)
      : source_(&source), count_(std::min(source.servers.size(), source.layout.size())), next_(first_guess) {}

  // The protected text of the `raw` of `server` and its check, or nothing.
  std::optional<std::pair<std::string_view, std::uint64_t>> find(const TovraServer& server) {
    if (!source_) return std::nullopt;
    // The next few servers after the last one found: a list that gained or
    // lost a server here and there.
    constexpr std::size_t kLookAhead = 4;
    for (std::size_t i = next_; i < count_ && i < next_ + kLookAhead; ++i) {
      if (auto text = usable(i, server.raw)) {
        next_ = i + 1;
        return text;
      }
    }
    if (!indexed_) {
      indexed_ = true;
      by_endpoint_.reserve(count_);
      for (std::size_t i = 0; i < count_; ++i) {
        if (source_->layout[i].end > source_->layout[i].begin) by_endpoint_.emplace(endpoint_hash(source_->servers[i]), i);
      }
    }
    // A bounded look among the servers at the same place: a list whose
    // servers all share one endpoint seals the rest anew rather than compare
    // every pair.
    constexpr std::size_t kCandidates = 16;
    auto [it, end] = by_endpoint_.equal_range(endpoint_hash(server));
    for (std::size_t tried = 0; it != end && tried < kCandidates; ++it, ++tried) {
      if (auto text = usable(it->second, server.raw)) {
        next_ = it->second + 1;
        return text;
      }
    }
    return std::nullopt;
  }

 private:
  // Compact texts are equal exactly when the values are written alike
  // (0.0 and -0.0 differ), as a taken-over text must hold what a new one would.
  std::optional<std::pair<std::string_view, std::uint64_t>> usable(std::size_t i, const json::CompactValue& raw) const {
    const SealedRawSpan& span = source_->layout[i];
    if (span.end <= span.begin || span.end > source_->text.size()) return std::nullopt;
    if (source_->servers[i].kept_raw || source_->servers[i].raw != raw) return std::nullopt;
    const std::string_view text = source_->text.substr(span.begin, span.end - span.begin);
    if (!text.starts_with(kProtectedPrefix) || text_check(text) != span.check) return std::nullopt;
    return std::pair{text, span.check};
  }

  const SealedRawSource* source_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  bool indexed_ = false;
  std::unordered_multimap<std::uint64_t, std::size_t> by_endpoint_;
};

enum class RawForm { File, Plain };

// One value is parsed at a time and only its compact text kept, so a load
// never holds the whole list's trees.
template <class Src>
Status read_raw(Src& src, TovraServer& s, RawForm form) {
  TOVRA_ASSIGN(json::Value v, src.value());
  s.kept_raw.reset();
  if (form == RawForm::File && v.is_string()) {
    auto plain = unprotect_value(v.as_string());
    if (!plain) {
      s.kept_raw = KeptProtectedValue{v.as_string(), plain.error().message};
      s.raw = nullptr;
      return ok();
    }
    if (plain->form == StoredForm::Protected) {
      auto parsed = json::CompactValue::from_text(plain->text);
      if (!parsed) {
        s.kept_raw = KeptProtectedValue{v.as_string(), msg::protected_raw_not_json(parsed.error().message)};
        s.raw = nullptr;
        return ok();
      }
      s.raw = std::move(*parsed);
      return ok();
    }
  }
  s.raw = v;
  return ok();
}

template <class Src>
Result<TovraServer> read_server(Src& src, RawForm form) {
  TovraServer s;
  auto text = [&](std::string& f) -> Status {
    TOVRA_ASSIGN(f, src.string());
    return ok();
  };
  auto compact_value = [&](json::CompactValue& f) -> Status {
    TOVRA_ASSIGN(const json::Value v, src.value());
    f = v;
    return ok();
  };
  auto read_field = [&](std::size_t i) -> Status {
    switch (static_cast<ServerField>(i)) {
      case ServerField::Id: return text(s.id);
      case ServerField::Order: {
        TOVRA_ASSIGN(s.order, src.unsigned_int(UINT64_MAX, "u64"));
        return ok();
      }
      case ServerField::Name: return text(s.name);
      case ServerField::Protocol: return text(s.protocol);
      case ServerField::Address: return text(s.address);
      case ServerField::Port: {
        TOVRA_ASSIGN(auto p, src.unsigned_int(UINT16_MAX, "u16"));
        s.port = static_cast<std::uint16_t>(p);
        return ok();
      }
      case ServerField::Tag: return text(s.tag);
      case ServerField::CountryCode: return text(s.country_code);
      case ServerField::Flag: return text(s.flag);
      case ServerField::Ping: {
        TOVRA_ASSIGN(s.ping, json::read_optional_unsigned(src, UINT64_MAX, "u64"));
        return ok();
      }
      case ServerField::Available: {
        TOVRA_ASSIGN(s.available, src.boolean());
        return ok();
      }
      case ServerField::Raw: return read_raw(src, s, form);
      case ServerField::ProviderRoute: return compact_value(s.provider_route);
      case ServerField::ProviderRuleSet: return compact_value(s.provider_rule_set);
      case ServerField::Ignore: break;
    }
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kSpec, read_field));
  return s;
}

// Gives each server of a list just read its provider document: a raw that
// holds its document inline (the earlier form) hands it to one shared
// document, and a raw that names one takes it from the stored table
// (digest -> document: a plain object, or in servers.json its protected
// text). A name the table lacks leaves the server without a document,
// which the builders refuse; the rest of the list is kept.
class DocumentBinder {
 public:
  DocumentBinder(const json::Value* stored, RawForm form) : stored_(stored), form_(form) {}

  Status bind(TovraServer& s) {
    if (!s.raw.is_object()) return ok();
    for (const ProviderDocumentKind kind : {ProviderDocumentKind::SingBox, ProviderDocumentKind::Xray}) {
      if (const std::optional<std::string_view> inline_root = s.raw.member_text(root_key(kind))) {
        return take_inline(s, kind, *inline_root);
      }
      if (const std::optional<json::Value> name = s.raw.member(document_key(kind))) {
        if (!name->is_string()) return ok();
        s.document = stored(kind, name->as_string());
        if (s.document) share_document_routing(s);
        return ok();
      }
    }
    return ok();
  }

 private:
  Status take_inline(TovraServer& s, ProviderDocumentKind kind, std::string_view root_text) {
    std::string digest = provider_document_digest(root_text);
    ProviderDocumentRef& doc = made_[digest];
    if (!doc) {
      TOVRA_ASSIGN(json::CompactValue root, json::CompactValue::from_text(root_text));
      doc = make_provider_document(kind, root.parse());
    }
    std::string rest;
    s.raw.write_without(rest, {root_key(kind)});
    TOVRA_ASSIGN(json::CompactValue own, json::CompactValue::from_text(rest));
    json::Value raw = own.parse();
    raw.as_object().set(std::string(document_key(kind)), json::Value(doc->digest));
    s.raw = raw;
    s.document = doc;
    // An earlier version wrote each server's routing beside its document:
    // the server takes the document's one text instead of its own copy.
    if (s.provider_route == doc->route) s.provider_route = doc->route;
    if (s.provider_rule_set == doc->rule_set) s.provider_rule_set = doc->rule_set;
    return ok();
  }

  // The document's routing for a server that has none of its own; one that
  // wrote the document's out (an earlier version) takes the shared text.
  static void share_document_routing(TovraServer& s) {
    if (s.provider_route.is_null() || s.provider_route == s.document->route) s.provider_route = s.document->route;
    if (s.provider_rule_set.is_null() || s.provider_rule_set == s.document->rule_set) {
      s.provider_rule_set = s.document->rule_set;
    }
  }

  ProviderDocumentRef stored(ProviderDocumentKind kind, const std::string& digest) {
    if (const auto found = made_.find(digest); found != made_.end()) return found->second;
    const json::Value* value = stored_ != nullptr ? stored_->get(digest) : nullptr;
    if (value == nullptr) return {};
    ProviderDocumentRef doc;
    if (form_ == RawForm::File && value->is_string()) {
      auto plain = unprotect_value(value->as_string());
      if (!plain) {
        doc = make_kept_provider_document(kind, digest, KeptProtectedValue{value->as_string(), plain.error().message});
      } else if (auto parsed = json::parse(plain->text); !parsed) {
        doc = make_kept_provider_document(
            kind, digest, KeptProtectedValue{value->as_string(), msg::protected_document_not_json(parsed.error().message)});
      } else {
        doc = named(kind, digest, std::move(*parsed));
      }
    } else {
      doc = named(kind, digest, *value);
    }
    made_.emplace(digest, doc);
    return doc;
  }

  // A stored document keeps the name its servers know it by.
  static ProviderDocumentRef named(ProviderDocumentKind kind, const std::string& digest, json::Value root) {
    ProviderDocumentRef made = make_provider_document(kind, std::move(root));
    if (made->digest == digest) return made;
    auto renamed = std::make_shared<ProviderDocument>(*made);
    renamed->digest = digest;
    return ProviderDocumentRef(std::move(renamed));
  }

  const json::Value* stored_;
  RawForm form_;
  std::unordered_map<std::string, ProviderDocumentRef> made_;
};

Status bind_documents(std::vector<TovraServer>& list, const json::Value* stored, RawForm form) {
  DocumentBinder binder(stored, form);
  for (TovraServer& s : list) TOVRA_TRY(binder.bind(s));
  return ok();
}

template <class Src>
Result<std::vector<TovraServer>> read_server_items(Src& src, RawForm form, std::vector<TovraServer> list);

template <class Src>
Result<std::vector<TovraServer>> read_servers(Src& src, RawForm form) {
  std::vector<TovraServer> list;
  TOVRA_TRY(src.begin_list("a sequence"));
  return read_server_items(src, form, std::move(list));
}

template <class Src>
Result<std::vector<TovraServer>> read_server_items(Src& src, RawForm form, std::vector<TovraServer> list) {
  while (true) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_ASSIGN(TovraServer s, read_server(src, form));
    list.push_back(std::move(s));
  }
  return list;
}

constexpr std::string_view kServersMember = "servers";
constexpr std::string_view kDocumentsMember = "provider_documents";

// servers.json in either form: the list alone, or the object of the list
// and its documents.
Result<std::vector<TovraServer>> read_servers_file(json::TextSource& src) {
  TOVRA_ASSIGN(const json::Shape shape, src.begin_record("a sequence"));
  std::vector<TovraServer> list;
  std::optional<json::Value> documents;
  if (shape == json::Shape::Seq) {
    TOVRA_ASSIGN(list, read_server_items(src, RawForm::File, std::move(list)));
  } else {
    bool seen_servers = false;
    std::string key;
    while (true) {
      TOVRA_ASSIGN(bool more, src.next_key(key));
      if (!more) break;
      if (key == kServersMember) {
        TOVRA_ASSIGN(list, read_servers(src, RawForm::File));
        seen_servers = true;
      } else if (key == kDocumentsMember) {
        TOVRA_ASSIGN(documents, src.value());
      } else {
        TOVRA_TRY(src.skip());
      }
    }
    if (!seen_servers) return fail(src.error("missing field `servers`"));
  }
  TOVRA_TRY(bind_documents(list, documents ? &*documents : nullptr, RawForm::File));
  return list;
}

// How "raw" is written: the plain value (compact replies), a protected
// text that needs no escapes (its span in the output is recorded), or a
// stored text kept as it stood.
struct RawText {
  enum class Kind { Plain, Sealed, Kept } kind = Kind::Plain;
  std::string_view text;
  SealedRawSpan* span = nullptr;
};

// A provider document's routing is kept with the document, once: a record
// that carries it writes none of its own.
bool routing_of_its_document(const TovraServer& s) {
  return s.document && s.provider_route == s.document->route && s.provider_rule_set == s.document->rule_set;
}

// A ping and availability written in place of the record's own.
struct PingPart {
  std::optional<std::uint64_t> ping;
  bool available = true;
};

// Writes one record, with `shown`'s ping and availability when given.
void write_server(std::string& out, const TovraServer& s, int level, const RawText& raw,
                  const PingPart* shown = nullptr) {
  json::ObjectWriter w(out, level);
  w.string("id", s.id);
  w.number("order", s.order);
  w.string("name", s.name);
  w.string("protocol", s.protocol);
  w.string("address", s.address);
  w.number("port", s.port);
  w.string("tag", s.tag);
  w.string("country_code", s.country_code);
  w.string("flag", s.flag);
  w.optional_number("ping", shown ? shown->ping : s.ping);
  w.boolean("available", shown ? shown->available : s.available);
  switch (raw.kind) {
    case RawText::Kind::Plain: w.key("raw") += s.raw.text(); break;
    case RawText::Kind::Kept: w.string("raw", raw.text); break;
    case RawText::Kind::Sealed: {
      std::string& o = w.key("raw");
      o += '"';
      raw.span->begin = o.size();
      o += raw.text;
      raw.span->end = o.size();
      o += '"';
      break;
    }
  }
  const bool document_routing = routing_of_its_document(s);
  w.compact_text("provider_route", document_routing ? std::string_view("null") : s.provider_route.text());
  w.compact_text("provider_rule_set", document_routing ? std::string_view("null") : s.provider_rule_set.text());
  w.finish();
}

}  // namespace

Result<std::vector<TovraServer>> parse_servers_json(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_servers_file(src); });
}

Result<std::vector<TovraServer>> read_server_value(const json::Value& value) {
  json::ValueSource src(value);
  TOVRA_ASSIGN(std::vector<TovraServer> list, read_servers(src, RawForm::Plain));
  TOVRA_TRY(bind_documents(list, nullptr, RawForm::Plain));
  return list;
}

Result<std::vector<TovraServer>> read_backup_server_value(const json::Value& value, const json::Value* documents) {
  json::ValueSource src(value);
  TOVRA_ASSIGN(std::vector<TovraServer> list, read_servers(src, RawForm::File));
  TOVRA_TRY(bind_documents(list, documents, RawForm::File));
  return list;
}

namespace {

// The documents of `servers`, each once, in the order servers first name them.
std::vector<ProviderDocumentRef> documents_of(const std::vector<TovraServer>& servers) {
  std::vector<ProviderDocumentRef> out;
  std::unordered_map<std::string_view, bool> seen;
  for (const TovraServer& s : servers) {
    if (s.document && seen.emplace(s.document->digest, true).second) out.push_back(s.document);
  }
  return out;
}

}  // namespace

json::Value provider_documents_value(const std::vector<TovraServer>& servers) {
  json::Object out;
  for (const ProviderDocumentRef& doc : documents_of(servers)) {
    out.set(doc->digest, doc->kept ? json::Value(doc->kept->stored) : doc->root);
  }
  return json::Value(std::move(out));
}

std::optional<ProviderDocumentKind> provider_document_kind(const TovraServer& server) {
  if (!server.raw.is_object()) return std::nullopt;
  if (server.raw.contains(kSingBoxDocumentKey)) return ProviderDocumentKind::SingBox;
  if (server.raw.contains(kXrayDocumentKey)) return ProviderDocumentKind::Xray;
  return std::nullopt;
}

json::Value server_raw_tree(const TovraServer& server) {
  json::Value raw = server.raw.parse();
  const std::optional<ProviderDocumentKind> kind = provider_document_kind(server);
  if (!kind) return raw;
  raw.as_object().erase(document_key(*kind));
  const bool readable = server.document && server.document->kind == *kind && !server.document->kept;
  raw.as_object().set(std::string(root_key(*kind)), readable ? server.document->root : json::Value(nullptr));
  return raw;
}

Result<std::string> serialize_servers(const std::vector<TovraServer>& servers) {
  return serialize_servers(servers, nullptr, nullptr);
}

namespace {

// `servers` as records of a servers.json text, each after a line break and
// the indentation of the list's level (and a comma but the first), as
// json::write_array lays them out; `spans` relative to where `out` began.
Status write_server_records(std::string& out, std::span<const TovraServer> servers, const SealedRawSource* reuse,
                            std::size_t first_guess, std::span<SealedRawSpan> spans, int level) {
  SealedTexts sealed = reuse ? SealedTexts(*reuse, first_guess) : SealedTexts();
  const std::size_t origin = out.size();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const TovraServer& s = servers[i];
    SealedRawSpan& span = spans[i];
    if (i > 0) out += ',';
    json::write_newline_indent(out, level);
    if (s.raw.is_null() && s.kept_raw) {
      write_server(out, s, level, RawText{RawText::Kind::Kept, s.kept_raw->stored, nullptr});
      continue;
    }
    if (const auto taken = sealed.find(s)) {
      write_server(out, s, level, RawText{RawText::Kind::Sealed, taken->first, &span});
      span.check = taken->second;
    } else {
      auto stored = protect_value(s.raw.text());
      if (!stored) return fail(msg::server_not_protected(s.id, stored.error().message));
      write_server(out, s, level, RawText{RawText::Kind::Sealed, *stored, &span});
      span.check = text_check(*stored);
    }
    span.begin -= origin;
    span.end -= origin;
  }
  return ok();
}

}  // namespace

Result<std::string> serialize_servers(const std::vector<TovraServer>& servers, const SealedRawSource* reuse,
                                      SealedRawLayout* layout) {
  if (servers.empty()) {
    if (layout) layout->clear();
    return std::string("[]");
  }
  // A long list is written in two halves at once, joined afterwards.
  constexpr std::size_t kHalvesFrom = 4000;
  const std::span<const TovraServer> all(servers);
  const std::size_t half = servers.size() >= kHalvesFrom ? servers.size() / 2 : servers.size();
  SealedRawLayout spans(servers.size());
  const std::span<SealedRawSpan> all_spans(spans);
  // Most of a rewritten list is the one before it.
  const std::size_t expected = reuse ? reuse->text.size() + reuse->text.size() / 8 : 0;

  // With provider documents the list is written beside them, one level in.
  const std::vector<ProviderDocumentRef> documents = documents_of(servers);
  const int level = documents.empty() ? 1 : 2;

  std::string second;
  std::future<Status> second_done;
  if (half < servers.size()) {
    second_done = std::async(std::launch::async, [&] {
      second.reserve(expected / 2);
      return write_server_records(second, all.subspan(half), reuse, half, all_spans.subspan(half), level);
    });
  }
  std::string out;
  out.reserve(expected);
  if (!documents.empty()) {
    out += '{';
    json::write_newline_indent(out, 1);
    json::write_string(out, kDocumentsMember);
    out += ": {";
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const ProviderDocument& doc = *documents[i];
      if (i > 0) out += ',';
      json::write_newline_indent(out, 2);
      json::write_string(out, doc.digest);
      out += ": ";
      if (doc.kept) {
        json::write_string(out, doc.kept->stored);
        continue;
      }
      auto stored = protect_value(json::to_compact(doc.root));
      if (!stored) return fail(msg::provider_document_not_protected(doc.digest, stored.error().message));
      json::write_string(out, *stored);
    }
    json::write_newline_indent(out, 1);
    out += "},";
    json::write_newline_indent(out, 1);
    json::write_string(out, kServersMember);
    out += ": ";
  }
  out += '[';
  const std::size_t records_at = out.size();
  const Status first_done = write_server_records(out, all.first(half), reuse, 0, all_spans.first(half), level);
  const Status second_status = second_done.valid() ? second_done.get() : ok();
  TOVRA_TRY(first_done);
  TOVRA_TRY(second_status);
  // Spans are relative to where their records began.
  for (std::size_t i = 0; i < half; ++i) {
    if (spans[i].end > spans[i].begin) spans[i].begin += records_at, spans[i].end += records_at;
  }
  if (half < servers.size()) {
    out += ',';
    const std::size_t at = out.size();
    out += second;
    for (std::size_t i = half; i < servers.size(); ++i) {
      if (spans[i].end > spans[i].begin) spans[i].begin += at, spans[i].end += at;
    }
  }
  json::write_newline_indent(out, level - 1);
  out += ']';
  if (!documents.empty()) {
    json::write_newline_indent(out, 0);
    out += '}';
  }
  if (layout) *layout = std::move(spans);
  return out;
}

void write_servers_compact(std::string& out, const std::vector<TovraServer>& servers) {
  json::write_array(out, servers, -1, [](std::string& o, const TovraServer& s, int level) {
    write_server(o, s, level, RawText{});
  });
}

std::size_t compact_record_size_guess(const TovraServer& s) {
  // The keys, numbers and flags around the texts.
  constexpr std::size_t kKeys = 192;
  std::size_t n = kKeys + s.raw.text().size() + s.id.size() + s.name.size() + s.protocol.size() +
                  s.address.size() + s.tag.size() + s.country_code.size() + s.flag.size();
  if (!routing_of_its_document(s)) n += s.provider_route.text().size() + s.provider_rule_set.text().size();
  return n;
}

namespace {

// A number's digits, written in place.
class Digits {
 public:
  explicit Digits(std::uint64_t n)
      : size_(static_cast<std::size_t>(std::to_chars(buf_, buf_ + sizeof buf_, n).ptr - buf_)) {}
  std::string_view text() const { return {buf_, size_}; }

 private:
  char buf_[20];
  std::size_t size_;
};

}  // namespace

void write_server_compact(std::string& out, const TovraServer& server, std::optional<std::uint64_t> ping,
                          bool available) {
  const std::string_view texts[] = {server.id,  server.name,         server.protocol, server.address,
                                    server.tag, server.country_code, server.flag};
  if (std::ranges::any_of(texts, [](std::string_view t) { return json::first_escape(t) != t.size(); })) {
    const PingPart shown{ping, available};
    write_server(out, server, -1, RawText{}, &shown);
    return;
  }
  // No text needs an escape, as nearly always: the record is the pieces
  // below, each key written with the punctuation around it, put in with one
  // growth of `out`. The same text as write_server's compact layout.
  const bool document_routing = routing_of_its_document(server);
  const Digits order(server.order);
  const Digits port(server.port);
  const std::optional<Digits> shown_ping = ping ? std::optional<Digits>(*ping) : std::nullopt;
  const std::string_view pieces[] = {
      "{\"id\":\"", server.id,
      "\",\"order\":", order.text(),
      ",\"name\":\"", server.name,
      "\",\"protocol\":\"", server.protocol,
      "\",\"address\":\"", server.address,
      "\",\"port\":", port.text(),
      ",\"tag\":\"", server.tag,
      "\",\"country_code\":\"", server.country_code,
      "\",\"flag\":\"", server.flag,
      "\",\"ping\":", shown_ping ? shown_ping->text() : std::string_view("null"),
      available ? std::string_view(",\"available\":true,\"raw\":") : std::string_view(",\"available\":false,\"raw\":"),
      server.raw.text(),
      ",\"provider_route\":", document_routing ? std::string_view("null") : server.provider_route.text(),
      ",\"provider_rule_set\":", document_routing ? std::string_view("null") : server.provider_rule_set.text(),
      "}"};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  const std::size_t at = out.size();
  // The length is returned as computed: on growth, GCC 12's library hands
  // the callback the grown capacity in place of the length asked for.
  out.resize_and_overwrite(at + size, [&](char* buf, std::size_t) {
    char* w = buf + at;
    for (const std::string_view piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(w, piece.data(), piece.size());
      w += piece.size();
    }
    return at + size;
  });
}

void write_raw_field(json::Object& target, const TovraServer& server) {
  if (server.raw.is_null() && server.kept_raw) {
    target.set("raw", server.kept_raw->stored);
    return;
  }
  target.set("raw", server.raw.parse());
}

const TovraServer* find_server(const std::vector<TovraServer>& servers, std::optional<std::string_view> id) {
  if (!id) return nullptr;
  const auto it = std::find_if(servers.begin(), servers.end(), [&](const TovraServer& s) { return s.id == *id; });
  return it == servers.end() ? nullptr : &*it;
}

std::optional<SealedRawLayout> layout_of_current_servers_file(std::string_view text,
                                                              const std::vector<TovraServer>& servers) {
  // As write_server puts a protected raw: after its key, a text that needs
  // no escapes. The text written again from this layout checks the guess.
  constexpr std::string_view kRawKey = "\"raw\": \"";
  SealedRawLayout layout(servers.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::size_t at = text.find(kRawKey, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + kRawKey.size();
    const std::size_t end = text.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    from = end + 1;
    if (servers[i].kept_raw) continue;  // written back as stored, no span
    const std::string_view sealed = text.substr(begin, end - begin);
    // A raw stored plain: sealing the rest anew only to find that out would
    // cost what the check is meant to save.
    if (!sealed.starts_with(kProtectedPrefix)) return std::nullopt;
    layout[i] = SealedRawSpan{begin, end, text_check(sealed)};
  }
  const SealedRawSource reuse{text, servers, layout};
  SealedRawLayout written;
  Result<std::string> again = serialize_servers(servers, &reuse, &written);
  if (!again || !same_but_for_protected_values(*again, text)) return std::nullopt;
  return written;
}

}  // namespace tovra::state
