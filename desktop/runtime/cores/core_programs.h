#pragma once
// Where the outside core programs are found and how a found file is
// accepted: only when its SHA-256 equals the digest pinned for the one
// release this build supports. The check hands back the open file, and the
// process runner starts that very file, so the bytes checked are the bytes
// that run.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/executable_file.h"

namespace tovra::runtime {

struct CoreProgram {
  std::string file_name;     // "sing-box.exe" on Windows, "sing-box" elsewhere
  std::string display_name;  // the name in messages: "sing-box", "Xray", "Hysteria"
  std::string pinned_sha256;  // 64 hex digits, either case; empty accepts nothing
};

// The three cores with the digests pinned by the build settings
// (TOVRA_SING_BOX_SHA256, TOVRA_XRAY_SHA256, TOVRA_HYSTERIA_SHA256).
const CoreProgram& sing_box_program();
const CoreProgram& xray_program();
const CoreProgram& hysteria_program();

// The folders searched, in order: the application's resource folder (its
// `core` subfolder, then itself), the data directory's `core` folder, then
// the running program's folder and up to five folders above it (each `core`
// subfolder first).
struct CoreSearchRoots {
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path core_dir;
  std::optional<std::filesystem::path> executable;
};

// The bundled rule sets' folder for these roots (the program's folder
// being the executable's).
std::optional<std::filesystem::path> bundled_rule_sets(const CoreSearchRoots& roots);

// Opens the file, hashes it in 64 KiB reads through the same handle and
// compares with the pinned digest. Texts: "{} core is unavailable: {}" (the
// path), "{} core could not be verified", "{} core failed the release
// integrity check", with the program's name in messages.
Result<platform::ExecutableFile> verify_core_release(const CoreProgram& program, const std::filesystem::path& path);

// One program's search with its set-once location cache.
class CoreLocator {
 public:
  explicit CoreLocator(CoreProgram program) : program_(std::move(program)) {}

  const CoreProgram& program() const { return program_; }
  // The cached path while it exists, else the first candidate that passes
  // the check (cached when the cache is still empty), else the `core`
  // folder's path with ".missing-or-untrusted" appended. A candidate in a
  // folder that others can write, or that others can write itself, is
  // passed over. Never fails; callers check the result again before use.
  std::filesystem::path locate(const CoreSearchRoots& roots);

  // `locate`, with the open file when this very call checked it, so the
  // caller need not hash it a second time.
  struct Found {
    std::filesystem::path path;
    std::optional<platform::ExecutableFile> verified;
  };
  Found find(const CoreSearchRoots& roots);

 private:
  CoreProgram program_;
  std::mutex m_;
  std::optional<std::filesystem::path> cached_;
};

// The located program, opened and verified. When no file is at the located
// path: `missing_text`, or "{file} not found: {path}" when that is empty.
Result<platform::ExecutableFile> locate_verified(CoreLocator& locator, const CoreSearchRoots& roots,
                                                 std::string_view missing_text = {});

// The process-wide locators of the three cores.
CoreLocator& sing_box_locator();
CoreLocator& xray_locator();
CoreLocator& hysteria_locator();
std::filesystem::path locate_sing_box(const CoreSearchRoots& roots);
std::filesystem::path locate_xray(const CoreSearchRoots& roots);
std::filesystem::path locate_hysteria(const CoreSearchRoots& roots);
Result<platform::ExecutableFile> verify_sing_box_release(const std::filesystem::path& path);
Result<platform::ExecutableFile> verify_xray_release(const std::filesystem::path& path);
Result<platform::ExecutableFile> verify_hysteria_release(const std::filesystem::path& path);

}  // namespace tovra::runtime
