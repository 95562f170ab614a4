#include "desktop/runtime/cores/core_programs.h"

#include <array>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/runtime/messages.h"
#include "platform/file_trust.h"
#include "platform/sha256_stream.h"

namespace tovra::runtime {

namespace {

constexpr std::size_t kHashBlock = 64 * 1024;
// The running program's folder and five above it.
constexpr int kExecutableFolders = 6;

bool exists_as_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Neither the file nor the folder that holds it can be changed by others.
bool is_trusted_place(const std::filesystem::path& candidate) {
  return platform::writable_only_by_owner(candidate) && platform::writable_only_by_owner(candidate.parent_path());
}

std::vector<std::filesystem::path> candidates(const CoreSearchRoots& roots, const std::string& file) {
  std::vector<std::filesystem::path> list;
  if (roots.resource_dir) {
    list.push_back(*roots.resource_dir / "core" / file);
    list.push_back(*roots.resource_dir / file);
  }
  list.push_back(roots.core_dir / file);
  if (roots.executable) {
    std::filesystem::path folder = roots.executable->parent_path();
    for (int i = 0; i < kExecutableFolders && !folder.empty(); ++i) {
      list.push_back(folder / "core" / file);
      list.push_back(folder / file);
      if (folder == folder.root_path()) break;
      folder = folder.parent_path();
    }
  }
  return list;
}

}  // namespace

std::optional<std::filesystem::path> bundled_rule_sets(const CoreSearchRoots& roots) {
  const std::optional<std::filesystem::path> program_dir =
      roots.executable ? std::optional<std::filesystem::path>(roots.executable->parent_path()) : std::nullopt;
  return coreconfig::find_bundled_rule_set_folder(roots.resource_dir, roots.core_dir, program_dir);
}

Result<platform::ExecutableFile> verify_core_release(const CoreProgram& program, const std::filesystem::path& path) {
  auto file = platform::ExecutableFile::open(path);
  if (!file) {
    return fail(msg::core_unavailable(program.display_name, text::shown_path(path)));
  }
  platform::Sha256Stream hash;
  std::vector<char> block(kHashBlock);
  for (;;) {
    auto n = file->read(block);
    if (!n) return fail(msg::core_not_verified(program.display_name));
    if (*n == 0) break;
    hash.update(std::span<const char>(block.data(), *n));
  }
  if (!text::iequals_ascii(text::hex_lower(hash.finish()), program.pinned_sha256)) {
    return fail(msg::core_integrity_failed(program.display_name));
  }
  return std::move(*file);
}

std::filesystem::path CoreLocator::locate(const CoreSearchRoots& roots) { return find(roots).path; }

CoreLocator::Found CoreLocator::find(const CoreSearchRoots& roots) {
  {
    std::lock_guard lk(m_);
    if (cached_ && exists_as_file(*cached_)) return {*cached_, std::nullopt};
  }
  for (const auto& candidate : candidates(roots, program_.file_name)) {
    if (!exists_as_file(candidate) || !is_trusted_place(candidate)) continue;
    auto verified = verify_core_release(program_, candidate);
    if (!verified) continue;
    std::lock_guard lk(m_);
    if (!cached_) cached_ = candidate;
    return {candidate, std::move(*verified)};
  }
  auto missing = roots.core_dir / program_.file_name;
  missing += ".missing-or-untrusted";
  return {missing, std::nullopt};
}

Result<platform::ExecutableFile> locate_verified(CoreLocator& locator, const CoreSearchRoots& roots,
                                                 std::string_view missing_text) {
  CoreLocator::Found found = locator.find(roots);
  if (found.verified) return std::move(*found.verified);
  if (!exists_as_file(found.path)) {
    if (!missing_text.empty()) return fail(std::string(missing_text));
    return fail(
        msg::core_file_not_found(locator.program().file_name, text::shown_path(found.path)));
  }
  return verify_core_release(locator.program(), found.path);
}

const CoreProgram& sing_box_program() {
  static const CoreProgram program{"sing-box" TOVRA_EXECUTABLE_SUFFIX, "sing-box", TOVRA_SING_BOX_SHA256};
  return program;
}
const CoreProgram& xray_program() {
  static const CoreProgram program{"xray" TOVRA_EXECUTABLE_SUFFIX, "Xray", TOVRA_XRAY_SHA256};
  return program;
}
const CoreProgram& hysteria_program() {
  static const CoreProgram program{"hysteria" TOVRA_EXECUTABLE_SUFFIX, "Hysteria", TOVRA_HYSTERIA_SHA256};
  return program;
}

CoreLocator& sing_box_locator() {
  static CoreLocator locator(sing_box_program());
  return locator;
}
CoreLocator& xray_locator() {
  static CoreLocator locator(xray_program());
  return locator;
}
CoreLocator& hysteria_locator() {
  static CoreLocator locator(hysteria_program());
  return locator;
}

std::filesystem::path locate_sing_box(const CoreSearchRoots& roots) { return sing_box_locator().locate(roots); }
std::filesystem::path locate_xray(const CoreSearchRoots& roots) { return xray_locator().locate(roots); }
std::filesystem::path locate_hysteria(const CoreSearchRoots& roots) { return hysteria_locator().locate(roots); }

Result<platform::ExecutableFile> verify_sing_box_release(const std::filesystem::path& path) {
  return verify_core_release(sing_box_program(), path);
}
Result<platform::ExecutableFile> verify_xray_release(const std::filesystem::path& path) {
  return verify_core_release(xray_program(), path);
}
Result<platform::ExecutableFile> verify_hysteria_release(const std::filesystem::path& path) {
  return verify_core_release(hysteria_program(), path);
}

}  // namespace tovra::runtime
