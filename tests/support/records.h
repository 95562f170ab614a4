#pragma once
// Servers and state files as the state tests build and read them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/records/server.h"
#include "desktop/state/store/app_state.h"
#include "tests/support/temp_dir.h"

namespace tovra::test {

// Sets or erases one top-level member of a server's outbound (an object).
inline void set_raw_member(state::TovraServer& s, std::string key, json::Value value) {
  json::Value raw = s.raw.parse();
  raw.as_object().set(std::move(key), std::move(value));
  s.raw = raw;
}
inline void erase_raw_member(state::TovraServer& s, std::string_view key) {
  json::Value raw = s.raw.parse();
  raw.as_object().erase(key);
  s.raw = raw;
}

// Server `id`, named "Server <id>", at <id>.example.net:443, with no link.
inline state::TovraServer bare_server(const std::string& id, const std::string& protocol = "vless") {
  state::TovraServer s;
  s.id = id;
  s.name = "Server " + id;
  s.protocol = protocol;
  s.address = id + ".example.net";
  s.port = 443;
  return s;
}

// bare_server with a vless link whose uuid carries a secret, so tests can
// see whether it leaks.
inline state::TovraServer server(const std::string& id) {
  state::TovraServer s = bare_server(id);
  s.raw = *json::parse(R"({"type":"vless","uuid":"secret-)" + id + R"("})");
  return s;
}

// Server `id` at <host>.example.net:443 with a full vless outbound (server,
// port and uuid), as an import leaves it.
inline state::TovraServer outbound_server(const std::string& id, const std::string& host) {
  state::TovraServer s = bare_server(host);
  s.id = id;
  s.raw = *json::parse(R"({"type":"vless","server":")" + s.address + R"(","server_port":443,"uuid":"u-)" + host +
                       R"("})");
  return s;
}

// Three servers of two provider documents as earlier versions kept them:
// each raw holding a copy of its whole document (two of one sing-box
// document, one of an Xray document) and the document's routing beside it.
inline std::vector<state::TovraServer> inline_document_servers() {
  const json::Value sing_box = *json::parse(
      R"({"outbounds":[{"type":"vless","tag":"a","server":"a.example.net","server_port":443,"uuid":"secret-a"},)"
      R"({"type":"vless","tag":"b","server":"b.example.net","server_port":443,"uuid":"secret-b"}],)"
      R"("route":{"rules":[{"outbound":"a","rule_set":"ads"}],"rule_set":[{"tag":"ads","type":"remote"}]}})");
  const json::Value xray = *json::parse(
      R"({"outbounds":[{"protocol":"trojan","tag":"t","settings":{"servers":[{"address":"t.example.net",)"
      R"("port":443,"password":"secret-t"}]}}],"routing":{"rules":[{"outboundTag":"t"}]}})");
  std::vector<state::TovraServer> out;
  for (const char* tag : {"a", "b"}) {
    state::TovraServer s = bare_server(tag);
    s.id = std::string("srv-") + tag;
    json::Value raw = sing_box.get("outbounds")->as_array()[out.size()];
    raw.as_object().set("_sing_box_root", sing_box);
    raw.as_object().set("_sing_box_selected_tag", json::Value(tag));
    s.raw = raw;
    s.provider_route = *sing_box.get("route");
    s.provider_rule_set = *sing_box.get("route")->get("rule_set");
    out.push_back(std::move(s));
  }
  state::TovraServer t = bare_server("t", "trojan");
  t.id = "srv-t";
  t.raw = json::Value(json::Object{{"type", "trojan"}, {"tag", "t"}, {"server", "t.example.net"},
                                   {"server_port", json::Value(std::uint64_t{443})}, {"password", "secret-t"},
                                   {"_xray_root", xray}, {"_xray_selected_tag", "t"}});
  t.provider_route = *xray.get("routing");
  out.push_back(std::move(t));
  return out;
}

// A journal hook that fails each journalled write with `error` while it is
// set (the transaction's first step, so nothing is written).
inline state::JournalStepHook failing_journal(const std::optional<std::string>& error) {
  return [&error](state::JournalStep step, std::size_t) -> Status {
    if (error && step == state::JournalStep::JournalWritten) return fail(*error);
    return ok();
  };
}

// The stored "raw" text of each record of a servers.json text (empty when
// the text is not a list of records with string raws).
inline std::vector<std::string> stored_raws(std::string_view servers_json) {
  std::vector<std::string> out;
  auto doc = json::parse(servers_json);
  if (!doc || !doc->is_array()) return {};
  for (const json::Value& record : doc->as_array()) {
    const std::string* raw = record.get_string("raw");
    if (!raw) return {};
    out.push_back(*raw);
  }
  return out;
}

using StateFiles = std::map<std::string, std::optional<std::string>>;

// Settings, servers, subscription and device identifier, and with
// `with_journal` the transaction journal, by file name: content, or absent.
inline StateFiles state_files(const state::AppPaths& p, bool with_journal = false) {
  StateFiles files;
  auto add = [&](const std::filesystem::path& f) {
    files[f.filename().string()] = std::filesystem::is_regular_file(f) ? std::optional(read_all(f)) : std::nullopt;
  };
  for (const std::filesystem::path& f : {p.settings_file, p.servers_file, p.subscription_file, p.hwid_file}) add(f);
  if (with_journal) add(p.transaction_journal_file);
  return files;
}

// The bytes of the four state files (empty when absent) and, under
// "journal", whether a transaction journal is left.
inline std::map<std::string, std::string> state_bytes(const state::AppPaths& p) {
  std::map<std::string, std::string> bytes;
  for (const std::filesystem::path& f : {p.settings_file, p.servers_file, p.subscription_file, p.hwid_file}) {
    bytes[f.filename().string()] = read_all(f);
  }
  bytes["journal"] = std::filesystem::exists(p.transaction_journal_file) ? "present" : "absent";
  return bytes;
}

}  // namespace tovra::test
