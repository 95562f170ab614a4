// Build tool: writes the settings table as JSON (per setting its key, kind,
// default, choices, range and roles) for the interface's unit tests, which
// compare the settings page's rows and types with it.
//
// Usage: tovra-settings-list OUT_FILE

#include <cstdio>
#include <fstream>

#include "desktop/state/records/settings_list.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-settings-list OUT_FILE\n");
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << tovra::state::settings_list_json();
  file.close();
  if (!file) {
    std::fprintf(stderr, "tovra-settings-list: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
