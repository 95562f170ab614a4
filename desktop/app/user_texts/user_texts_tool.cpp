// Build tool: writes the back end's user-facing texts as JSON for the
// interface's unit tests: per text its library ("area") and its pattern.
//
// Usage: tovra-user-texts OUT_FILE

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/app/user_texts/user_texts.h"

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
  std::vector<UserText> texts;
  for (auto [area, lister] : {std::pair{"runtime", &runtime_texts}, std::pair{"state", &state_texts},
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
  for (const UserText& text : texts) {
    // One wording shared by two libraries is one text.
    if (!seen.insert(text.pattern).second) continue;
    if (!first) out += ',';
    first = false;
    out += "\n{\"area\":";
    json::write_string(out, text.area);
    out += ",\"pattern\":";
    json::write_string(out, text.pattern);
    out += '}';
  }
  out += "\n]}\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "tovra-user-texts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
