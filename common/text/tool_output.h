#pragma once
// The build tools' last step: the text they made, written to the file the
// build names, and a line on stderr when that fails.

#include <cstdio>
#include <fstream>
#include <string_view>

namespace tovra::text {

// 0 once `text` is in `path`, 1 (with a line naming `tool`) when it is not.
inline int write_tool_output(const char* path, std::string_view text, const char* tool) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot write %s\n", tool, path);
    return 1;
  }
  return 0;
}

}  // namespace tovra::text
