#pragma once
// Reading a file that must lie inside a set of folders (the window's asset
// scope), with one open: the check and the read are about the same file, so
// a link swapped in between cannot lead the read elsewhere.

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::platform {

struct ScopedFile {
  enum class Status { read, outside, unreadable };
  Status status = Status::outside;
  std::string bytes;  // when read
};

// Opens `file` once, refusing a link (or reparse point) as its last element,
// and reads it when the opened file's own final path lies, at any depth,
// below one of `scope`'s folders. A scope folder counts only when it is no
// link itself and belongs to this user or to the system (on Windows: no
// reparse point). Outside: not absolute, a link, not a regular file, or not
// below a usable folder; unreadable: it could not be opened or read.
ScopedFile read_file_in_scope(const std::vector<std::filesystem::path>& scope, const std::filesystem::path& file);

}  // namespace tovra::platform
