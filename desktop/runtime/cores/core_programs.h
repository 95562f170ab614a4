#pragma once
// Where the outside core programs are found and how a found file is
// accepted: only when its SHA-256 equals the digest pinned for the one
// release this build supports. The check hands back the open file (on Linux
// a sealed copy of the bytes it hashed), and the process runner starts that
// very file, so the bytes checked are the bytes that run. One such copy is
// shared by every core started from it while any of them runs.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// The programs a runtime accepts, one per core: this build's pinned ones
// unless a test gives others.
struct CorePrograms {
  CoreProgram sing_box = pinned_program(coreconfig::Core::SingBox);
  CoreProgram xray = pinned_program(coreconfig::Core::Xray);
  CoreProgram hysteria = pinned_program(coreconfig::Core::Hysteria);
  CoreProgram awg_service = pinned_awg_service_program();
  const CoreProgram& of(coreconfig::Core core) const;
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
};

// The bundled rule sets' folder for these roots (the program's folder
// being the executable's).
std::optional<std::filesystem::path> bundled_rule_sets(const CoreSearchRoots& roots);

// The name of the sealed copies a verified core runs from (Linux): how the
// stale-core clean-up knows this program's cores once their file is gone
// from view ("tovra-sing-box").
std::string core_copy_name(const CoreProgram& program);

// A verified program file, shared: each start, check or ping that uses it
// holds it, and so does every core's process record while that core runs
// (CoreProcess). A sealed copy of 40-odd MB is thus made once however many
// cores run from it, and goes with its last holder.
using VerifiedProgram = std::shared_ptr<const platform::ExecutableFile>;

// Opens the file, hashes it in 64 KiB reads through the same handle, into a
// sealed copy that then stands for the file (platform::ExecutableFile::
// read_all_into_copy), and compares with the pinned digest; the opened file
// must be trusted (platform::opened_file_trusted). While a copy made so is
// still held by someone, a check of the same path and pin whose opened file
// has the identity that copy was made from (device, inode, size,
// modification and status change times) gets that copy without hashing
// again: its bytes are the ones that passed. A file that changed in any of
// these, or any file once the last holder let go, is hashed anew. Concurrent checks of one
// program wait for each other, so a burst of pings hashes it once. Texts:
// "{} core is unavailable: {}" (the path), "{} core could not be verified",
// "{} core failed the release integrity check", with the program's name in
// messages. `private_dir`: where a private copy may be made (none: the file
// itself runs where no memory file may).
Result<VerifiedProgram> verify_core_release(const CoreProgram& program, const std::filesystem::path& path,
                                            const std::filesystem::path& private_dir = {});

// One program's search with its set-once location cache.
class CoreLocator {
 public:
  explicit CoreLocator(CoreProgram program) : program_(std::move(program)) {}

  const CoreProgram& program() const { return program_; }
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
  std::mutex m_;
  std::optional<std::filesystem::path> cached_;
  // The candidates whose check failed, with the identity of the file checked.
  std::map<std::filesystem::path, platform::FileIdentity> refused_;
};

// The located program, opened and verified. When no file is at the located
// path: `missing_text`, or "{file} not found: {path}" when that is empty.
Result<VerifiedProgram> locate_verified(CoreLocator& locator, const CoreSearchRoots& roots,
                                        std::string_view missing_text = {});

// One runtime's locators of the three cores, each with its own cache.
class CoreLocators {
 public:
  explicit CoreLocators(const CorePrograms& programs = {})
      : sing_box_(programs.sing_box),
        xray_(programs.xray),
        hysteria_(programs.hysteria),
        awg_service_(programs.awg_service) {}
  CoreLocator& of(coreconfig::Core core);
  CoreLocator& sing_box() { return sing_box_; }
  CoreLocator& awg_service() { return awg_service_; }

 private:
  CoreLocator sing_box_;
  CoreLocator xray_;
  CoreLocator hysteria_;
  CoreLocator awg_service_;
};

// The release checks of this build's pinned cores.
Result<VerifiedProgram> verify_sing_box_release(const std::filesystem::path& path);
Result<VerifiedProgram> verify_xray_release(const std::filesystem::path& path);
Result<VerifiedProgram> verify_hysteria_release(const std::filesystem::path& path);
Result<VerifiedProgram> verify_awg_service_release(const std::filesystem::path& path);

}  // namespace tovra::runtime
