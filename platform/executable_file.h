#pragma once
// A program file opened once, so that the bytes a caller checks (its digest)
// are the bytes that run: the process runner starts what the object holds
// (execveat of the descriptor on Linux). A descriptor pins the inode, not
// its bytes, so on Linux read_all_into_copy moves the bytes it reads into a
// sealed memory file that nobody can change, and that copy is what starts.
// On Windows the handle shares only reading, so nobody can write, rename or
// delete the file while it is held. Keep it until the process has started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

// Which file an open handle holds and in what state: the device and the
// inode (the volume serial and the file id on Windows), the size and the
// last write time. A changed file gets another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds (100 ns units on Windows)
  bool operator==(const FileIdentity&) const = default;
  // The same file, whatever its size and times are now.
  bool same_file(const FileIdentity& other) const { return device == other.device && file == other.file; }
};

class ExecutableFile {
 public:
  // Opens an existing regular file for reading. Error: os_error_text.
  static Result<ExecutableFile> open(const std::filesystem::path& path);

  ExecutableFile(ExecutableFile&& other) noexcept;
  ExecutableFile& operator=(ExecutableFile&& other) noexcept;
  ExecutableFile(const ExecutableFile&) = delete;
  ExecutableFile& operator=(const ExecutableFile&) = delete;
  ~ExecutableFile();

  const std::filesystem::path& path() const { return path_; }
  // The next bytes from the current position; 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);
  // Reads the rest of the file, handing each block to `sink`. On Linux the
  // bytes read also go into a memory file named `copy_name`, sealed against
  // every change once complete, which from then on stands for the file:
  // reads, identity() and the process runner see the copy, path() stays the
  // file's. Where no such copy can be made (Windows, or a kernel without
  // sealed memory files) the object keeps holding the file. Error:
  // os_error_text of a failed read or copy.
  Status read_all_into_copy(std::string_view copy_name, const std::function<void(std::span<const char>)>& sink);
  // Whether the object holds a sealed copy (read_all_into_copy made one).
  bool is_sealed_copy() const { return sealed_copy_; }
  // The identity of the open file. Error: os_error_text.
  Result<FileIdentity> identity() const;
  // The descriptor or HANDLE, for the process runner.
  std::intptr_t native() const { return native_; }

 private:
  ExecutableFile(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
  std::filesystem::path path_;
  std::intptr_t native_ = -1;
  bool sealed_copy_ = false;
};

}  // namespace tovra::platform
