#pragma once
// Where the outside core programs are found and how a found file is
// accepted: only when its SHA-256 equals the digest pinned for the one
// release this build supports. The check hands back the open file (on Linux
// a sealed copy of the bytes it hashed), and the process runner starts that
// very file, so the bytes checked are the bytes that run. One such copy is
// shared by every core started from it, and kept for the program's run
// while its file stays as it was.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "platform/executable_file.h"

namespace tovra::runtime {

struct CoreProgram {
  std::string file_name;     // "sing-box.exe" on Windows, "sing-box" elsewhere
  std::string display_name;  // the name in messages: "sing-box", "Xray", "Hysteria"
  std::string pinned_sha256;  // 64 hex digits, either case; empty accepts nothing
};

// A core of the engine table with the digest pinned by the build settings
// (TOVRA_SING_BOX_SHA256, TOVRA_XRAY_SHA256, TOVRA_HYSTERIA_SHA256).
CoreProgram pinned_program(coreconfig::Core core);
inline CoreProgram sing_box_program() { return pinned_program(coreconfig::Core::SingBox); }
// The AmneziaWG helper with the digest pinned by the build
// (TOVRA_AWG_SERVICE_SHA256, else the helper built beside the program).
CoreProgram pinned_awg_service_program();

// The programs a runtime accepts, one per core in the engine table's order,
// and the AmneziaWG helper: this build's pinned ones unless a test gives
// others.
std::array<CoreProgram, coreconfig::kCoreCount> pinned_core_programs();
struct CorePrograms {
  std::array<CoreProgram, coreconfig::kCoreCount> cores = pinned_core_programs();
  CoreProgram awg_service = pinned_awg_service_program();
  const CoreProgram& of(coreconfig::Core core) const { return cores[static_cast<std::size_t>(core)]; }
  CoreProgram& of(coreconfig::Core core) { return cores[static_cast<std::size_t>(core)]; }
};

// The folders searched, in order: the application's resource folder (its
// `core` subfolder, then itself), the data directory's `core` folder, then
// the running program's folder and up to five folders above it (each `core`
// subfolder first). The data directory's `core` folder also takes the
// private copies a verified core runs from where the system lets no memory
// file run (platform::ExecutableFile::read_all_into_copy).
struct CoreSearchRoots {
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path core_dir;
  std::optional<std::filesystem::path> executable;
  // The administrators' folder of the cores' files of an elevated run
  // (AppPaths::elevated_files_dir): the cores' assets are kept there, and
  // nothing a core reads is taken from the data folder.
  std::optional<std::filesystem::path> elevated_files_dir = std::nullopt;
};

// The bundled rule sets' folder for these roots (the program's folder
// being the executable's); never the data folder's when the roots have an
// elevated files folder.
std::optional<std::filesystem::path> bundled_rule_sets(const CoreSearchRoots& roots);

// The name of the sealed copies a verified core runs from (Linux): how the
// stale-core clean-up knows this program's cores once their file is gone
// from view ("tovra-sing-box").
std::string core_copy_name(const CoreProgram& program);

// A verified program file, shared: each start, check or ping that uses it
// holds it, and so does every core's process record while that core runs
// (CoreProcess). A sealed copy of 40-odd MB is thus made once however many
// cores run from it; the store that made it keeps it while its file is
// unchanged (VerifiedPrograms).
using VerifiedProgram = std::shared_ptr<const platform::ExecutableFile>;

// The verified programs by what each was made from, so that a check of a
// file whose copy is kept runs no second hash. The runtime's locators keep
// one for every check of their programs, for the program's run.
class VerifiedPrograms {
 public:
  // Opens the file, hashes it in 64 KiB reads through the same handle, into
  // a sealed copy that then stands for the file (platform::ExecutableFile::
  // read_all_into_copy), and compares with the pinned digest; the opened
  // file must be trusted (platform::opened_file_trusted). While a copy made
  // so by this object is still held by someone, a check of the same path and
  // pin whose opened file has the identity that copy was made from (device,
  // inode, size, modification and status change times) gets that copy
  // without hashing again: its bytes are the ones that passed. A sealed or
  // private copy is kept by this object until its file changes; a program
  // that runs from its file itself (Windows, where holding the file would
  // keep it from being updated) is kept only while someone holds it. A file
  // that changed in any of these is hashed anew, and the copy of what it
  // was is dropped. Concurrent checks of one program wait for each other, so a
  // burst of pings hashes it once. Texts: "{} core is unavailable: {}" (the
  // path), "{} core could not be verified", "{} core failed the release
  // integrity check", with the program's name in messages. `private_dir`:
  // where a private copy may be made (none: the file itself runs where no
  // memory file may).
  Result<VerifiedProgram> verify(const CoreProgram& program, const std::filesystem::path& path,
                                 const std::filesystem::path& private_dir = {});
  // The same on a file already opened from `path`.
  Result<VerifiedProgram> verify_opened(const CoreProgram& program, Result<platform::ExecutableFile> file,
                                        const std::filesystem::path& path, const std::filesystem::path& private_dir);

 private:
  // The file as it was opened: its identity, and its status change time,
  // which a rewrite changes even when the modification time is set back.
  struct Source {
    platform::FileIdentity identity;
    std::int64_t changed = 0;
    bool operator==(const Source&) const = default;
  };
  struct Held {
    std::string copy_name;
    std::string pin;
    std::filesystem::path path;
    Source source;
    std::weak_ptr<const platform::ExecutableFile> program;
    // The same program, kept for the run: set for a copy whose bytes no one
    // can change (not for the file itself).
    VerifiedProgram kept;
  };
  Result<VerifiedProgram> verify_trusted(const CoreProgram& program, platform::ExecutableFile file,
                                         const std::filesystem::path& private_dir);
  std::mutex& gate(const std::string& name);
  VerifiedProgram find(const std::string& name, const std::string& pin, const std::filesystem::path& path,
                       const Source& source);

  std::mutex m_;
  std::map<std::string, std::mutex> gates_;
  std::vector<Held> held_;
};

// VerifiedPrograms::verify with a store of its own: nothing is shared with
// another check.
Result<VerifiedProgram> verify_core_release(const CoreProgram& program, const std::filesystem::path& path,
                                            const std::filesystem::path& private_dir = {});

// One program's search with its set-once location cache.
class CoreLocator {
 public:
  // `verified`: where its checks share what they verified (its own store
  // when none is given).
  explicit CoreLocator(CoreProgram program,
                       std::shared_ptr<VerifiedPrograms> verified = std::make_shared<VerifiedPrograms>())
      : program_(std::move(program)), verified_(std::move(verified)) {}

  const CoreProgram& program() const { return program_; }
  VerifiedPrograms& verified() { return *verified_; }
  // VerifiedPrograms::verify of this locator's program.
  Result<VerifiedProgram> verify(const std::filesystem::path& path, const std::filesystem::path& private_dir = {}) {
    return verified_->verify(program_, path, private_dir);
  }
  // The cached path while it exists, else the first candidate that passes
  // the check (cached when the cache is still empty), else the `core`
  // folder's path with ".missing-or-untrusted" appended. A candidate that
  // others can write, or in a folder others can change anywhere on the way
  // to it (platform::path_trusted), is passed over. Never fails; callers
  // check the result again before use.
  std::filesystem::path locate(const CoreSearchRoots& roots);

  // `locate`, with the open file when this very call checked it, so the
  // caller need not hash it a second time.
  struct Found {
    std::filesystem::path path;
    VerifiedProgram verified;  // null when this call did not check the file
    // When nothing qualified: the first candidate passed over for its place
    // (a folder on the way to it, or the file, that others can change).
    std::optional<std::filesystem::path> untrusted = std::nullopt;
  };
  Found find(const CoreSearchRoots& roots);

  // `locate` for showing the location only (the snapshot): a candidate that
  // is the very file an earlier search of this locator refused (the same
  // identity: device, inode, size, modification time) is passed over without
  // being hashed again. Whatever runs a core uses `find`, which checks every
  // candidate it has not cached as verify_core_release does.
  std::filesystem::path locate_for_display(const CoreSearchRoots& roots);

  // Whether a file of the program lies in a place the search trusts (or at
  // the cached path), not checked against the pin: whether it is installed
  // at all, asked without hashing anything.
  bool installed(const CoreSearchRoots& roots);

 private:
  Found search(const CoreSearchRoots& roots, bool skip_refused);

  CoreProgram program_;
  std::shared_ptr<VerifiedPrograms> verified_;
  std::mutex m_;
  std::optional<std::filesystem::path> cached_;
  // The candidates whose check failed, with the identity of the file checked.
  std::map<std::filesystem::path, platform::FileIdentity> refused_;
};

// The located program, opened and verified. When no file is at the located
// path: `missing_text`, or "{file} not found: {path}" when that is empty.
Result<VerifiedProgram> locate_verified(CoreLocator& locator, const CoreSearchRoots& roots,
                                        std::string_view missing_text = {});

// One runtime's locators, one per core in the engine table's order and the
// helper's, each with its own location cache and all sharing one store of
// verified programs.
class CoreLocators {
 public:
  explicit CoreLocators(const CorePrograms& programs = {});
  CoreLocator& of(coreconfig::Core core) { return cores_[static_cast<std::size_t>(core)]; }
  CoreLocator& sing_box() { return of(coreconfig::Core::SingBox); }
  CoreLocator& awg_service() { return awg_service_; }
  VerifiedPrograms& verified() { return *verified_; }

 private:
  std::shared_ptr<VerifiedPrograms> verified_;
  std::array<CoreLocator, coreconfig::kCoreCount> cores_;
  CoreLocator awg_service_;
};

}  // namespace tovra::runtime
