// Build tool: writes the back end's texts as JSON for the interface's unit
// tests: every row of every library's table of texts (its library "area", its
// id, its reach, user or log, and its pattern), those of the libraries this
// one may not use from the files their own tools wrote (ROWS_FILE), the
// panel service's form of the subscription download's texts and a core
// asset download's form of the public download's; and the back end's rule
// for what a pasted text is (a share link for add_link,
// or a subscription address): the link schemes, and the rule's answer for
// examples the interface's own reading must agree with.
//
// Usage: tovra-user-texts OUT_FILE [ROWS_FILE...]

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "common/json/messages.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/result.h"
#include "common/text/text_rows_json.h"
#include "common/wgconf/messages.h"
#include "common/text/tool_output.h"
#include "desktop/app/messages.h"
#include "desktop/app/window_messages.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/http/messages.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/upkeep_messages.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/share_link.h"
#include "desktop/shell/messages.h"
#include "desktop/state/records/messages.h"
#include "desktop/subscriptions/messages.h"
#include "platform/messages.h"
#include "platform/window/messages.h"

namespace tovra::app::user_texts {

// The rows of a file another library's tool wrote ({"texts": [rows]}), each
// as ",\n{row}"; their patterns go into `seen`. Nothing when the file cannot
// be read or holds something else.
std::optional<std::string> read_rows_file(const char* path, std::set<std::string>& seen) {
  std::ifstream file(path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto fault = [path](std::string_view why) {
    std::fprintf(stderr, "tovra-user-texts: %s: %.*s\n", path, static_cast<int>(why.size()), why.data());
    return std::nullopt;
  };
  if (!file) return fault("cannot be read");
  const Result<json::Value> doc = json::parse(body);
  const json::Value* texts = doc ? doc->get("texts") : nullptr;
  if (texts == nullptr || !texts->is_array()) return fault("holds no list of texts");
  std::string out;
  for (const json::Value& row : texts->as_array()) {
    const std::string* area = row.get_string("area");
    const std::string* id = row.get_string("id");
    const std::string* reach = row.get_string("reach");
    const std::string* pattern = row.get_string("pattern");
    if (area == nullptr || id == nullptr || pattern == nullptr || reach == nullptr ||
        (*reach != "user" && *reach != "log")) {
      return fault("holds a row without area, id, reach user or log, and pattern");
    }
    seen.insert(*pattern);
    out += ",\n";
    text::append_row_json(out, *area, *id, *reach == "user" ? text::Reach::user : text::Reach::log, *pattern);
  }
  return out;
}

}  // namespace tovra::app::user_texts

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tovra-user-texts OUT_FILE [ROWS_FILE...]\n");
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
      {"subscriptions", subscriptions::msg::kAddressCheckTextRows},
      {"subscriptions", subscriptions::msg::kPublicDownloadTextRows},
      {"servers", servers::msg::kServersTextRows},     {"coreconfig", coreconfig::msg::kCoreconfigTextRows},
      {"app", app::msg::kAppTextRows},                 {"app", app::msg::kWindowTextRows},
      {"wgconf", wgconf::msg::kWgconfTextRows},
      {"platform", platform::msg::kPlatformTextRows},
      {"window", platform::window::msg::kWindowShellTextRows},
      {"json", json::msg::kJsonTextRows},
      {"http", http::msg::kHttpTextRows},
  };
  std::string out = "{\"texts\":[";
  std::set<std::string> seen;
  bool first = true;
  for (const Table& table : tables) {
    for (const text::Row& row : table.rows) seen.insert(std::string(row.pattern));
    text::append_rows_json(out, table.area, table.rows, first);
  }
  // The rows of the libraries this one may not use, as their own tools wrote
  // them.
  for (int i = 2; i < argc; ++i) {
    const std::optional<std::string> rows = read_rows_file(argv[i], seen);
    if (!rows) return 1;
    out += *rows;
  }
  // A row in the form another request gives it, which reaches the window.
  const auto add_form = [&](std::string_view area, const text::Row& row, std::string_view form,
                            const std::string& pattern) {
    if (!seen.insert(pattern).second) return;
    out += ",\n";
    text::append_row_json(out, area, std::string(row.id) + "@" + std::string(form), text::Reach::user, pattern);
  };
  // A request to the panel service goes through the subscription download
  // and re-heads its texts ("subscription …" becomes "panel …"). A core's
  // asset list comes by the public download, whose texts (and the address
  // checks', which that download re-heads as its own) the list's name heads
  // ("geosite.dat download timed out"). Each such row reaches the window in
  // those forms too.
  using subscriptions::msg::kBackgroundSubject;
  using subscriptions::msg::kSubscriptionSubject;
  // Every row of those two tables begins with its subject: one that does not
  // would reach the window headed by no list's name.
  const auto headed = [](std::span<const text::Row> rows, std::string_view subject) {
    for (const text::Row& row : rows) {
      if (row.pattern.starts_with(subject)) continue;
      std::fprintf(stderr, "tovra-user-texts: %.*s does not begin with \"%.*s\"\n", static_cast<int>(row.id.size()),
                   row.id.data(), static_cast<int>(subject.size()), subject.data());
      return false;
    }
    return true;
  };
  if (!headed(subscriptions::msg::kPublicDownloadTextRows, kBackgroundSubject) ||
      !headed(subscriptions::msg::kAddressCheckTextRows, kSubscriptionSubject)) {
    return 1;
  }
  for (const text::Row& row : subscriptions::msg::kPublicDownloadTextRows) {
    add_form("shell", row, "asset", shell::msg::core_asset_failure(row.pattern, "{file}"));
  }
  for (const auto rows : {std::span<const text::Row>(subscriptions::msg::kAddressCheckTextRows),
                          std::span<const text::Row>(subscriptions::msg::kSubscriptionsTextRows)}) {
    for (const text::Row& row : rows) {
      if (row.reach != text::Reach::user || !row.pattern.starts_with(kSubscriptionSubject)) continue;
      add_form("subscriptions", row, "panel",
               subscriptions::msg::with_subject(row.pattern, subscriptions::msg::kPanelSubject));
    }
  }
  for (const text::Row& row : subscriptions::msg::kAddressCheckTextRows) {
    const std::string download_text = subscriptions::msg::with_subject(row.pattern, kBackgroundSubject);
    add_form("shell", row, "asset", shell::msg::core_asset_failure(download_text, "{file}"));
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
  return text::write_tool_output(argv[1], out, "tovra-user-texts");
}
