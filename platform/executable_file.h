#pragma once
// A program file opened once, so that the bytes a caller checks (its digest)
// are the bytes that run: the process runner starts what the object holds
// (execveat of the descriptor on Linux). A descriptor pins the inode, not
// its bytes, so on Linux read_all_into_copy moves the bytes it reads into a
// sealed memory file that nobody can change, and that copy is what starts;
// where the system lets no memory file run (vm.memfd_noexec = 2), into an
// owner-only file of the program's own instead, read back and compared
// before it stands for the file. On Windows the handle shares only
// reading, so nobody can write, rename or delete the file while it is held.
// Keep it until the process has started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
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

// What a process started from an ExecutableFile runs.
enum class ExecutableForm : std::uint8_t {
  file,           // the file as opened
  sealed_memory,  // a sealed memory file of the bytes read (Linux)
  private_file,   // an owner-only copy of the bytes read, checked again (Linux)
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
  // file's. Where the system refuses memory files that may run (EACCES) and
  // `private_dir` is given, a folder that no one else can write, the bytes
  // go instead into a new file there ("{copy_name}.{random}", created
  // owner-only, never through a link), whose content is read back and must
  // have the digest of the bytes read; it is removed from the folder at
  // once and, held open read-only, stands for the file as a sealed copy
  // would. Where neither can be made (Windows, a kernel without sealed
  // memory files) the object keeps holding the file; form() tells which.
  // Error: os_error_text of a failed read, or of a private copy whose
  // content is not what was read.
  Status read_all_into_copy(std::string_view copy_name, const std::function<void(std::span<const char>)>& sink,
                            const std::filesystem::path& private_dir = {});
  // What a process started from the object runs.
  ExecutableForm form() const { return form_; }
  bool is_sealed_copy() const { return form_ == ExecutableForm::sealed_memory; }
  // Whether the bytes it holds stay as they were read for as long as it is
  // held: a sealed copy, a private copy (no one but its owner, this program,
  // can reach it, and no name leads to it any more), or on Windows the file
  // under a read-only share. A plain descriptor of a Linux file does not
  // keep its owner from writing.
  bool bytes_fixed() const;
  // The program path the system shows for a process started from the
  // object (/proc/PID/exe on Linux) when that is not the file's own: a
  // sealed copy's "/memfd:{copy_name} (deleted)", a private copy's
  // "{folder}/{copy_name}.{random} (deleted)". Empty while the object holds
  // the file itself (always on Windows), whose processes show its path.
  std::string copy_process_path() const;
  // The identity of the open file. Error: os_error_text.
  Result<FileIdentity> identity() const;
  // When the open file's content or attributes last changed (the status
  // change time; ChangeTime on Windows), in the units of `modified`. Unlike
  // the modification time, its owner cannot set it back: a file rewritten
  // and given its old modification time still shows the change here.
  // Error: os_error_text.
  Result<std::int64_t> changed_at() const;
  // The descriptor or HANDLE, for the process runner.
  std::intptr_t native() const { return native_; }

 private:
  ExecutableFile(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
  std::filesystem::path path_;
  std::intptr_t native_ = -1;
  ExecutableForm form_ = ExecutableForm::file;
};

}  // namespace tovra::platform
