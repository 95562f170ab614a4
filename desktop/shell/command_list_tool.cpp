// Build tool: writes the command table as JSON (the program's version, and
// per command its name, how it runs and its argument keys) for the
// interface's unit tests, which compare their command module with it.
//
// Usage: tovra-command-list OUT_FILE

#include <cstdio>
#include <string>

#include "common/json/value.h"
#include "common/version.h"
#include "common/text/tool_output.h"
#include "desktop/shell/dispatcher.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-command-list OUT_FILE\n");
    return 2;
  }
  using namespace tovra;
  std::string out = "{\"version\":";
  json::write_string(out, kProgramVersion);
  out += ",\"commands\":[";
  bool first = true;
  for (const shell::CommandEntry& entry : shell::command_table()) {
    if (!first) out += ',';
    first = false;
    out += "\n{\"name\":";
    json::write_string(out, entry.name);
    out += ",\"runs\":";
    out += entry.runs == shell::Runs::Sync ? "\"sync\"" : "\"async\"";
    out += ",\"args\":[";
    bool first_key = true;
    for (std::string_view key : entry.args.list()) {
      if (!first_key) out += ',';
      first_key = false;
      json::write_string(out, key);
    }
    out += "]}";
  }
  out += "\n]}\n";
  return tovra::text::write_tool_output(argv[1], out, "tovra-command-list");
}
