#pragma once
// Leaf functions of the platform layer: declared once here, implemented once
// per OS (posix/*_posix.cpp, windows/*_win.cpp). OS-free on purpose.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

// ---- errors ---------------------------------------------------------------

// The calling thread's last OS error code (errno / GetLastError()).
int last_os_error();
// "<system message> (os error N)" for an OS error code.
std::string os_error_text(int code);

// ---- files ----------------------------------------------------------------

// Who may read a file that write_file_flushed creates. OwnerOnly is 0600 on
// POSIX; on Windows a new file inherits its folder's ACL, which in the user's
// data folder is already the owner's alone, so both are the same there.
enum class FileAccess { Shared, OwnerOnly };

// Creates or truncates `path`, writes all bytes, flushes them to the disk
// (fsync / FlushFileBuffers) and closes the file. Error: os_error_text.
Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access = FileAccess::Shared);

// Where write_new_file stopped, with the system's text.
struct NewFileFailure {
  enum class Step { Create, Write, Flush };
  Step step = Step::Create;
  std::string text;
};
// Creates `path` as a new file, failing when anything stands at that name
// (a link included, which is never followed: O_CREAT | O_EXCL | O_NOFOLLOW,
// CREATE_NEW on Windows), writes all bytes, flushes them to the disk and
// closes the file. After a failure past the create the file stays for the
// caller to remove.
std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   FileAccess access = FileAccess::Shared);

// Whether `path` itself (not what it points at) is a symbolic link, or on
// Windows any reparse point (junctions included). A missing path is not.
// Error: os_error_text.
Result<bool> is_link_or_reparse_point(const std::filesystem::path& path);

// Moves `from` over `to` (replacing an existing `to`) so that the move has
// reached the disk when it returns: rename + fsync of the folder on POSIX,
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) on Windows.
// Error: os_error_text of the failing call.
Status replace_file_durable(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `bytes` at `path` in one step, never through anything planted at a
// name it writes: a new file beside `path` under a random name (created as
// write_new_file creates it), flushed, handed to `prepare` when given (to set
// what the file needs before it stands for `path`), then moved over `path`
// with replace_file_durable. The new file is removed when a step fails.
// Error: os_error_text of the failing step, or what `prepare` answered.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            FileAccess access = FileAccess::Shared,
                            const std::function<Status(const std::filesystem::path&)>& prepare = {});

// Appends `bytes` at the end of a file (created when missing, shared for
// reading, writing and deleting) so that lines from concurrent writers stay
// whole: one O_APPEND write on POSIX; on Windows the seek to the end and the
// write happen under a lock that every appender takes. On POSIX a symbolic
// link at `path` is refused (ELOOP) rather than followed. `access` applies
// to a file that the call creates.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes,
                      FileAccess access = FileAccess::Shared);

// Empties a file in place (creating it when missing), so that a writer that
// keeps it open goes on appending to it. A symbolic link (on Windows any
// reparse point) at `path` is refused rather than followed. Error:
// os_error_text.
Status truncate_file(const std::filesystem::path& path);

// Whether `path` is a regular file (links followed) that may be run by its
// execute permission: any execute bit on POSIX. Windows has no such bit (it
// runs files by their extension), so there it is always false.
bool has_execute_permission(const std::filesystem::path& path);

// Creates `folder` (its missing parents as usual) for the current user
// alone: on POSIX mode 0700 whatever the umask, and a folder of this user's
// that others could write to (made by an earlier run under a loose umask)
// loses those rights. Windows: the folder inherits its parent's access, as
// under the user's profile. Error: os_error_text.
Status create_private_folder(const std::filesystem::path& folder);

// What a read does with a link (on Windows any reparse point) as the path's
// last element.
enum class LinkAtEnd { Follow, Refuse };

// Reads a whole file. With LinkAtEnd::Refuse a link in the file's place is
// refused rather than followed (its target is never opened), and so is a
// FIFO, a device or a socket, without waiting on it ("not a regular file").
// Error: os_error_text (a missing file included).
Result<std::string> read_file(const std::filesystem::path& path, LinkAtEnd links = LinkAtEnd::Follow);

// The end of a regular file: its last `max_bytes` bytes, and whether bytes
// before them were left out.
struct FileTail {
  std::string bytes;
  bool cut = false;
};

// Reads the end of a file that must be a regular file, opened so that the
// open cannot block (a FIFO, a device or a folder is refused, never waited
// on) and, with LinkAtEnd::Refuse, refusing a link in the file's place.
// Shared for reading, writing and deleting on Windows. Error: os_error_text,
// or "not a regular file".
Result<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes,
                                        LinkAtEnd links = LinkAtEnd::Refuse);

// ---- time and randomness --------------------------------------------------

// The precise system time in 100-nanosecond units since 1601-01-01 UTC (the
// FILETIME scale); may be before 1970 when the clock is set so.
std::int64_t precise_system_time_filetime();

// Fills `out` from the system's random source (getrandom / BCryptGenRandom).
Status random_bytes(std::span<std::uint8_t> out);
// A fresh random UUID version 4, hyphenated lower case (pending_file.cpp).
Result<std::string> new_uuid_v4();

// ---- process and user -----------------------------------------------------

// Whether the process runs with an elevated token; on Linux, as root or with
// CAP_NET_ADMIN in the effective set. Not cached (see is_elevated).
bool query_process_elevated();
// Whether the process may install a system service: elevated on Windows;
// root on Linux, where the tunnel helper's folder and its service manager
// are root's (CAP_NET_ADMIN alone is not enough there).
bool may_install_system_services();

// The user's locale name, BCP-47 style ("en-US"); empty when unknown.
std::string user_locale_name();

// The system the program runs on, as a report to the maker names it: the
// platform's word ("windows", "linux"), the system's version text and the
// kind of device. `os_variable` is the environment's OS value where the
// caller read one (Windows names itself by it).
struct SystemDescription {
  std::string platform;
  std::string os_version;
  std::string device_model;
};
SystemDescription describe_system(std::string_view os_variable);

// The running program's full path, when it can be found.
std::optional<std::filesystem::path> current_executable_path();

// A path that opens the running program's own bytes, whatever became of the
// file it was started from (a sealed memory copy it runs from included):
// /proc/self/exe on Linux; on Windows the module's file, which the system
// keeps from being replaced while it runs.
std::filesystem::path running_program_image();

// The file the running program was started from: current_executable_path,
// or, where the program runs from a copy without a name in the file system
// (a sealed memory copy on Linux), the path it was started under (`argv0`,
// made absolute). None when neither is there.
std::optional<std::filesystem::path> started_from_file(const char* argv0);

// An environment variable's value, when set (an empty value is a value).
std::optional<std::string> get_env(std::string_view name);

// ---- protection of secrets ------------------------------------------------

// Protects bytes for the current user (DPAPI user scope on Windows; on POSIX
// AES-256-GCM with a per-user key kept outside the data folder, owner-only).
// The result is an opaque binary blob. Never falls back to the plain text.
Result<std::string> protect_for_user(std::string_view plain);
// Reverses protect_for_user; refuses data that was tampered with or protected
// for another user or machine.
Result<std::string> unprotect_for_user(std::string_view blob);

// ---- digests --------------------------------------------------------------

// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);

// ---- memory ---------------------------------------------------------------

// From now on, large blocks (a state file's text, a snapshot of thousands
// of servers) go back to the system as soon as they are freed instead of
// staying in the heap: the program keeps few of them but makes them often.
void return_large_blocks_when_freed();

}  // namespace tovra::platform
