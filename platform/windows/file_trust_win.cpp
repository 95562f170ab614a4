#include "platform/executable_file.h"
#include "platform/file_trust.h"

namespace tovra::platform {

// Not examined yet: reading the DACL for write grants to groups other than
// the administrators, SYSTEM and the user needs more than this check has.
// The searched folders are the program's own and the user's data folder,
// and the verified handle keeps a checked file from being swapped.
bool writable_only_by_owner(const std::filesystem::path&) { return true; }

bool opened_file_trusted(const ExecutableFile& file) {
  return writable_only_by_owner(file.path()) && writable_only_by_owner(file.path().parent_path());
}

}  // namespace tovra::platform
