// Build tool: writes the helper's table of texts as JSON ({"texts": [rows]},
// area "awg-service") for the desktop's export of every text, which may not
// include this library's headers.
//
// Usage: tovra-awg-texts OUT_FILE

#include <cstdio>
#include <fstream>
#include <string>

#include "awg-service/messages.h"
#include "common/text/text_rows_json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-awg-texts OUT_FILE\n");
    return 2;
  }
  std::string out = "{\"texts\":[";
  bool first = true;
  tovra::text::append_rows_json(out, "awg-service", tovra::awg::kAwgServiceTextRows, first);
  out += "\n]}\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "tovra-awg-texts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
