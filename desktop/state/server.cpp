#include "desktop/state/server.h"

#include <charconv>

#include "common/json/object_writer.h"
#include "common/json/reader.h"
#include "common/json/record_source.h"

namespace tovra::state {

namespace {

constexpr std::string_view kKeys[] = {"id",   "order",        "name", "protocol", "address",
                                      "port", "tag",          "country_code", "flag", "ping",
                                      "available", "raw", "provider_route", "provider_rule_set"};
static_assert(std::size(kKeys) == kServerKeyCount);
constexpr json::RecordSpec kSpec{"struct TovraServer", kKeys, kServerKeyCount};

enum class RawForm { File, Plain };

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
      auto parsed = json::parse(plain->text);
      if (!parsed) {
        s.kept_raw = KeptProtectedValue{v.as_string(), "protected raw value is not JSON: " + parsed.error().message};
        s.raw = nullptr;
        return ok();
      }
      s.raw = std::move(*parsed);
      return ok();
    }
  }
  s.raw = std::move(v);
  return ok();
}

template <class Src>
Result<TovraServer> read_server(Src& src, RawForm form) {
  TovraServer s;
  auto text = [&](std::string& f) -> Status {
    TOVRA_ASSIGN(f, src.string());
    return ok();
  };
  auto optional_value = [&](std::optional<json::Value>& f) -> Status {
    TOVRA_ASSIGN(json::Value v, src.value());
    if (v.is_null()) f.reset(); else f = std::move(v);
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
      case ServerField::ProviderRoute: return optional_value(s.provider_route);
      case ServerField::ProviderRuleSet: return optional_value(s.provider_rule_set);
      case ServerField::Ignore: break;
    }
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kSpec, read_field));
  return s;
}

template <class Src>
Result<std::vector<TovraServer>> read_servers(Src& src, RawForm form) {
  std::vector<TovraServer> list;
  TOVRA_TRY(src.begin_list("a sequence"));
  while (true) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_ASSIGN(TovraServer s, read_server(src, form));
    list.push_back(std::move(s));
  }
  return list;
}

// Writes one record; `raw_text` is what goes under "raw" when given (the
// protected file form), else the plain value.
// `ping_span`, when given, receives where the ping and availability lie.
void write_server(std::string& out, const TovraServer& s, int level, const std::string* raw_text,
                  std::pair<std::size_t, std::size_t>* ping_span = nullptr) {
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
  const std::size_t ping_begin = out.size();
  w.optional_number("ping", s.ping);
  w.boolean("available", s.available);
  if (ping_span) *ping_span = {ping_begin, out.size()};
  if (raw_text) w.string("raw", *raw_text); else w.value("raw", s.raw);
  if (s.provider_route) w.value("provider_route", *s.provider_route); else w.key("provider_route") += "null";
  if (s.provider_rule_set) w.value("provider_rule_set", *s.provider_rule_set); else w.key("provider_rule_set") += "null";
  w.finish();
}

}  // namespace

ServerField server_field_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kServerKeyCount; ++i) {
    if (kKeys[i] == key) return static_cast<ServerField>(i);
  }
  return ServerField::Ignore;
}

Result<std::vector<TovraServer>> parse_servers_json(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_servers(src, RawForm::File); });
}

Result<std::vector<TovraServer>> read_server_value(const json::Value& value) {
  json::ValueSource src(value);
  return read_servers(src, RawForm::Plain);
}

Result<std::vector<TovraServer>> read_backup_server_value(const json::Value& value) {
  json::ValueSource src(value);
  return read_servers(src, RawForm::File);
}

Result<std::string> serialize_servers(const std::vector<TovraServer>& servers) {
  std::vector<std::string> raw_texts;
  raw_texts.reserve(servers.size());
  for (const TovraServer& s : servers) {
    if (s.raw.is_null() && s.kept_raw) {
      raw_texts.push_back(s.kept_raw->stored);
      continue;
    }
    auto stored = protect_value(json::to_compact(s.raw));
    if (!stored) return fail("failed to protect the server " + s.id + ": " + stored.error().message);
    raw_texts.push_back(std::move(*stored));
  }
  std::string out;
  std::size_t i = 0;
  json::write_array(out, servers, 0, [&](std::string& o, const TovraServer& s, int level) {
    write_server(o, s, level, &raw_texts[i++]);
  });
  return out;
}

void write_servers_compact(std::string& out, const std::vector<TovraServer>& servers,
                           std::vector<std::pair<std::size_t, std::size_t>>* ping_spans) {
  if (ping_spans) ping_spans->resize(servers.size());
  std::size_t i = 0;
  json::write_array(out, servers, -1, [&](std::string& o, const TovraServer& s, int level) {
    write_server(o, s, level, nullptr, ping_spans ? &(*ping_spans)[i++] : nullptr);
  });
}

void write_compact_ping_part(std::string& out, std::optional<std::uint64_t> ping, bool available) {
  out += ",\"ping\":";
  if (ping) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *ping).ptr);
  } else {
    out += "null";
  }
  out += available ? ",\"available\":true" : ",\"available\":false";
}

void write_raw_field(json::Object& target, const TovraServer& server) {
  if (server.raw.is_null() && server.kept_raw) {
    target.set("raw", server.kept_raw->stored);
    return;
  }
  target.set("raw", server.raw);
}

const TovraServer* find_server(const std::vector<TovraServer>& servers, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const TovraServer& s : servers) {
    if (s.id == *id) return &s;
  }
  return nullptr;
}

}  // namespace tovra::state
