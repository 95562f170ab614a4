// Build tool: writes the helper's table of texts as JSON ({"texts": [rows]},
// area "awg-service") for the desktop's export of every text, which may not
// include this library's headers.
//
// Usage: tovra-awg-texts OUT_FILE

#include <cstdio>
#include <string>

#include "awg-service/messages.h"
#include "common/text/text_rows_json.h"
#include "common/text/tool_output.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-awg-texts OUT_FILE\n");
    return 2;
  }
  std::string out = "{\"texts\":[";
  bool first = true;
  tovra::text::append_rows_json(out, "awg-service", tovra::awg::kAwgServiceTextRows, first);
  out += "\n]}\n";
  return tovra::text::write_tool_output(argv[1], out, "tovra-awg-texts");
}
