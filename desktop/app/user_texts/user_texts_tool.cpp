// Build tool: writes the back end's texts as JSON for the interface's unit
// tests: every row of every library's table of texts (its library "area", its
// id, its reach, user or log, and its pattern), then the texts that are not
// in a table yet (listed by hand in the *_texts.cpp beside this file, reach
// user, no id); and
// the back end's rule for what a pasted text is (a share link for add_link,
// or a subscription address): the link schemes, and the rule's answer for
// examples the interface's own reading must agree with.
//
// Usage: tovra-user-texts OUT_FILE

#include <cstdio>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/wgconf/messages.h"
#include "desktop/app/messages.h"
#include "desktop/app/user_texts/user_texts.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/upkeep_messages.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/share_link.h"
#include "desktop/shell/messages.h"
#include "desktop/state/records/messages.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::app::user_texts {

namespace {
std::vector<std::string> g_faults;
}

void TextList::add_number(std::string text, std::string_view sample, std::string_view name) {
  const std::size_t at = text.find(sample);
  if (at == std::string::npos || text.find(sample, at + 1) != std::string::npos) {
    g_faults.push_back("the value " + std::string(sample) + " is not once in: " + text);
    return;
  }
  text.replace(at, sample.size(), name);
  add(text);
}

}  // namespace tovra::app::user_texts

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-user-texts OUT_FILE\n");
    return 2;
  }
  using namespace tovra;
  using namespace tovra::app::user_texts;
  struct Table {
    std::string_view area;
    std::span<const text::Row> rows;
  };
  const Table tables[] = {
      {"runtime", runtime::msg::kRuntimeTextRows},     {"runtime", runtime::msg::kUpkeepTextRows},
      {"state", state::msg::kStateTextRows},           {"shell", shell::msg::kShellTextRows},
      {"subscriptions", subscriptions::msg::kSubscriptionsTextRows},
      {"servers", servers::msg::kServersTextRows},     {"coreconfig", coreconfig::msg::kCoreconfigTextRows},
      {"app", app::msg::kAppTextRows},
      {"wgconf", wgconf::msg::kWgconfTextRows},
  };
  std::vector<UserText> texts;
  for (auto [area, lister] : {std::pair{"state", &state_texts},
                              std::pair{"shell", &shell_texts}, std::pair{"subscriptions", &subscriptions_texts},
                              std::pair{"servers", &servers_texts}, std::pair{"app", &app_texts}}) {
    TextList list(area);
    lister(list);
    for (UserText& text : list.texts()) texts.push_back(std::move(text));
  }
  for (const std::string& fault : g_faults) std::fprintf(stderr, "tovra-user-texts: %s\n", fault.c_str());
  if (!g_faults.empty()) return 1;

  std::string out = "{\"texts\":[";
  std::set<std::string> seen;
  bool first = true;
  for (const Table& table : tables) {
    for (const text::Row& row : table.rows) {
      seen.insert(std::string(row.pattern));
      if (!first) out += ',';
      first = false;
      out += "\n{\"area\":";
      json::write_string(out, table.area);
      out += ",\"id\":";
      json::write_string(out, row.id);
      out += row.reach == text::Reach::user ? ",\"reach\":\"user\"" : ",\"reach\":\"log\"";
      out += ",\"pattern\":";
      json::write_string(out, row.pattern);
      out += '}';
    }
  }
  for (const UserText& text : texts) {
    // One wording shared by two libraries is one text.
    if (!seen.insert(text.pattern).second) continue;
    if (!first) out += ',';
    first = false;
    out += "\n{\"area\":";
    json::write_string(out, text.area);
    out += ",\"id\":\"\",\"reach\":\"user\",\"pattern\":";
    json::write_string(out, text.pattern);
    out += '}';
  }
  out += "\n],\"link_rule\":{\"schemes\":[";
  first = true;
  for (const std::string_view scheme : servers::share_link_schemes()) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, scheme);
  }
  out += "],\"examples\":[";
  constexpr std::string_view kExamples[] = {
      "https://user:pass@proxy.example:443",    "HTTPS://u:p@proxy.example",       "https://user@proxy.example/",
      "https://panel.example/sub/token",        "https://panel.example/s?u=a@b",   "https://panel.example/#a@b",
      "http://proxy.example:8080",              "VLESS://id@h.example:443",        "vmess://eyJ2IjoiMiJ9",
      "ss://YWVzOnB3@h.example:8388",           "wg://h.example:51820",            "amnezia-wg://h.example:51820",
      "hy2://pw@h.example:443",                 "  trojan://pw@h.example:443  ",   "hello",
      "ftp://files.example/",                   "panel.example/sub",
  };
  first = true;
  for (const std::string_view example : kExamples) {
    if (!first) out += ',';
    first = false;
    out += "\n{\"text\":";
    json::write_string(out, example);
    out += servers::has_share_link_form(example) ? ",\"link\":true}" : ",\"link\":false}";
  }
  out += "\n]}}\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "tovra-user-texts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
