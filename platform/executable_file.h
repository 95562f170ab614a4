#pragma once
// A program file opened once, so that the bytes a caller checks (its digest)
// are the bytes that run: the process runner starts the open file itself
// (execveat of the descriptor on Linux), and on Windows the handle shares
// only reading, so nobody can write, rename or delete the file while it is
// held. Keep it until the process has started.

#include <cstdint>
#include <filesystem>
#include <span>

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
  // The identity of the open file. Error: os_error_text.
  Result<FileIdentity> identity() const;
  // The descriptor or HANDLE, for the process runner.
  std::intptr_t native() const { return native_; }

 private:
  ExecutableFile(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
  std::filesystem::path path_;
  std::intptr_t native_ = -1;
};

}  // namespace tovra::platform
