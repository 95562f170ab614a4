#pragma once
// tovra-harness --build-config SERVERS_JSON SETTINGS_JSON OUT_DIR: writes,
// for the first server of the list, every core configuration its connection
// would use, under the program's file names, into OUT_DIR. SERVERS_JSON is
// read as servers.json is: the list alone, or beside its provider documents
// (what --import prints).

namespace tovra::harness {

// Exit status: 0 written, 1 a build or file error (its text on standard error).
int build_config_files(const char* servers_file, const char* settings_file, const char* out_dir);

}  // namespace tovra::harness
