#include "desktop/runtime/cores/core_programs.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/runtime/messages.h"
#include "platform/file_trust.h"
#include "platform/sha256_stream.h"

namespace tovra::runtime {

namespace {

// The running program's folder and five above it.
constexpr int kExecutableFolders = 6;

bool exists_as_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Neither the file nor any folder on the way to it can be changed by others.
bool is_trusted_place(const std::filesystem::path& candidate) { return platform::path_trusted(candidate); }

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

// Hashes the open file through its handle into its copy and compares with
// the pin.
Status hash_into_copy(const CoreProgram& program, platform::ExecutableFile& file,
                      const std::filesystem::path& private_dir) {
  // Hashed on the way into a sealed copy (on Linux), which is what will run:
  // an in-place rewrite of the file after this read changes nothing.
  platform::Sha256Stream hash;
  if (!file.read_all_into_copy(
          core_copy_name(program), [&](std::span<const char> bytes) { hash.update(bytes); }, private_dir)) {
    return fail(msg::core_not_verified(program.display_name));
  }
  if (!text::iequals_ascii(text::hex_lower(hash.finish()), program.pinned_sha256)) {
    return fail(msg::core_integrity_failed(program.display_name));
  }
  return ok();
}

// A locator of each core's program, all sharing `verified`.
template <std::size_t... I>
std::array<CoreLocator, coreconfig::kCoreCount> locators_of(const CorePrograms& programs,
                                                           const std::shared_ptr<VerifiedPrograms>& verified,
                                                           std::index_sequence<I...>) {
  return {CoreLocator(programs.cores[I], verified)...};
}

}  // namespace

std::string core_copy_name(const CoreProgram& program) { return "tovra-" + program.file_name; }

std::optional<std::filesystem::path> bundled_rule_sets(const CoreSearchRoots& roots) {
  const std::optional<std::filesystem::path> program_dir =
      roots.executable ? std::optional<std::filesystem::path>(roots.executable->parent_path()) : std::nullopt;
  // The data folder's rule sets are open to the user's plain processes.
  const std::optional<std::filesystem::path> data_core_dir =
      roots.elevated_files_dir ? std::nullopt : std::optional<std::filesystem::path>(roots.core_dir);
  return coreconfig::find_bundled_rule_set_folder(roots.resource_dir, data_core_dir, program_dir);
}

Result<VerifiedProgram> VerifiedPrograms::verify(const CoreProgram& program, const std::filesystem::path& path,
                                                 const std::filesystem::path& private_dir) {
  return verify_opened(program, platform::ExecutableFile::open(path), path, private_dir);
}

Result<VerifiedProgram> VerifiedPrograms::verify_opened(const CoreProgram& program,
                                                        Result<platform::ExecutableFile> file,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& private_dir) {
  if (!file) return fail(msg::core_unavailable(program.display_name, text::shown_path(path)));
  // The opened file itself, wherever a link led: another user must not be
  // able to change the bytes that are about to be hashed and run. Also the
  // cached location of an earlier search is held to this on every start,
  // and so is a file whose copy is still held.
  if (!platform::opened_file_trusted(*file)) {
    return fail(msg::core_untrusted(program.display_name, text::shown_path(path)));
  }
  return verify_trusted(program, std::move(*file), private_dir);
}

// Only objects whose bytes cannot change while held are remembered, so
// handing one out again runs exactly what was hashed.
Result<VerifiedProgram> VerifiedPrograms::verify_trusted(const CoreProgram& program, platform::ExecutableFile file,
                                                         const std::filesystem::path& private_dir) {
  const std::string name = core_copy_name(program);
  const std::string pin = text::ascii_lower(program.pinned_sha256);
  // Taken before the read: afterwards the object stands for its copy.
  std::optional<Source> source;
  if (auto id = file.identity()) {
    if (auto changed = file.changed_at()) source = Source{*id, *changed};
  }
  // One check of a program at a time: the pings of a sweep that start
  // together wait for the first one's copy instead of each making one.
  std::lock_guard one_at_a_time(gate(name));
  if (source) {
    if (VerifiedProgram held = find(name, pin, file.path(), *source)) return held;
  }
  TOVRA_TRY(hash_into_copy(program, file, private_dir));
  auto verified = std::make_shared<const platform::ExecutableFile>(std::move(file));
  if (source && verified->bytes_fixed()) {
    // Keeping the copy keeps the trust the hash gave: its bytes are the ones
    // hashed and no one can change them (sealed, or reachable only by this
    // program), and it stands for its file only while the file has the
    // identity it was read with; a status change time that no one but the
    // system sets shows any rewrite, and a changed file is hashed anew.
    // The file itself (Windows) is not kept: holding it would keep the core
    // from being updated while the program runs.
    VerifiedProgram kept = verified->form() == platform::ExecutableForm::file ? nullptr : verified;
    std::lock_guard lk(m_);
    held_.push_back({name, pin, verified->path(), *source, verified, std::move(kept)});
  }
  return VerifiedProgram(std::move(verified));
}

std::mutex& VerifiedPrograms::gate(const std::string& name) {
  std::lock_guard lk(m_);
  return gates_[name];
}

VerifiedProgram VerifiedPrograms::find(const std::string& name, const std::string& pin,
                                       const std::filesystem::path& path, const Source& source) {
  std::lock_guard lk(m_);
  // What nobody holds any more, and the copies of what a file was before it
  // changed, go.
  std::erase_if(held_, [&](const Held& h) {
    return h.program.expired() ||
           (h.copy_name == name && h.pin == pin && h.path == path && h.source != source);
  });
  for (const Held& h : held_) {
    if (h.copy_name != name || h.pin != pin || h.path != path) continue;
    if (VerifiedProgram program = h.program.lock()) return program;
  }
  return nullptr;
}

Result<VerifiedProgram> verify_core_release(const CoreProgram& program, const std::filesystem::path& path,
                                            const std::filesystem::path& private_dir) {
  VerifiedPrograms own;
  return own.verify(program, path, private_dir);
}

std::filesystem::path CoreLocator::locate(const CoreSearchRoots& roots) { return find(roots).path; }

CoreLocator::Found CoreLocator::find(const CoreSearchRoots& roots) { return search(roots, false); }

std::filesystem::path CoreLocator::locate_for_display(const CoreSearchRoots& roots) { return search(roots, true).path; }

bool CoreLocator::installed(const CoreSearchRoots& roots) {
  {
    std::lock_guard lk(m_);
    if (cached_ && exists_as_file(*cached_)) return true;
  }
  for (const auto& candidate : candidates(roots, program_.file_name)) {
    if (exists_as_file(candidate) && is_trusted_place(candidate)) return true;
  }
  return false;
}

CoreLocator::Found CoreLocator::search(const CoreSearchRoots& roots, bool skip_refused) {
  {
    std::lock_guard lk(m_);
    if (cached_ && exists_as_file(*cached_)) return {*cached_, nullptr};
  }
  std::optional<std::filesystem::path> untrusted;
  const auto passed_over = [&](const std::filesystem::path& candidate) {
    if (!untrusted) untrusted = candidate;
  };
  for (const auto& candidate : candidates(roots, program_.file_name)) {
    if (!exists_as_file(candidate)) continue;
    if (!is_trusted_place(candidate)) {
      passed_over(candidate);
      continue;
    }
    Result<platform::ExecutableFile> opened = platform::ExecutableFile::open(candidate);
    if (opened && !platform::opened_file_trusted(*opened)) {
      passed_over(candidate);
      continue;
    }
    // The identity is taken from the handle that is hashed, so it names the
    // bytes the verdict is about.
    std::optional<platform::FileIdentity> identity;
    if (opened) {
      if (auto id = opened->identity()) identity = *id;
    }
    if (skip_refused && identity) {
      std::lock_guard lk(m_);
      if (auto it = refused_.find(candidate); it != refused_.end() && it->second == *identity) continue;
    }
    auto verified = verified_->verify_opened(program_, std::move(opened), candidate, roots.core_dir);
    std::lock_guard lk(m_);
    if (!verified) {
      if (identity) refused_.insert_or_assign(candidate, *identity);
      continue;
    }
    refused_.erase(candidate);
    if (!cached_) cached_ = candidate;
    return {candidate, std::move(*verified)};
  }
  auto missing = roots.core_dir / program_.file_name;
  missing += ".missing-or-untrusted";
  return {missing, nullptr, std::move(untrusted)};
}

Result<VerifiedProgram> locate_verified(CoreLocator& locator, const CoreSearchRoots& roots,
                                        std::string_view missing_text) {
  CoreLocator::Found found = locator.find(roots);
  if (found.verified) return std::move(found.verified);
  if (!exists_as_file(found.path)) {
    if (!missing_text.empty()) return fail(std::string(missing_text));
    return fail(msg::core_file_not_found(locator.program().file_name, text::shown_path(found.path)));
  }
  return locator.verify(found.path, roots.core_dir);
}

CoreProgram pinned_program(coreconfig::Core core) {
  const coreconfig::CoreFacts& facts = coreconfig::core_facts(core);
  // Written by the build settings, in the engine table's order.
  static constexpr std::array<std::string_view, coreconfig::kCoreCount> kPins = {
      TOVRA_SING_BOX_SHA256, TOVRA_XRAY_SHA256, TOVRA_HYSTERIA_SHA256};
  return {std::string(facts.program) + TOVRA_EXECUTABLE_SUFFIX, std::string(facts.display_name),
          std::string(kPins[static_cast<std::size_t>(core)])};
}

std::array<CoreProgram, coreconfig::kCoreCount> pinned_core_programs() {
  std::array<CoreProgram, coreconfig::kCoreCount> programs;
  for (const coreconfig::CoreFacts& facts : coreconfig::engine_rows::kCores) {
    programs[static_cast<std::size_t>(facts.core)] = pinned_program(facts.core);
  }
  return programs;
}

// Written by the build (cmake/write_digest_source.cmake).
extern const char kAwgServicePinnedSha256[];

CoreProgram pinned_awg_service_program() {
  const coreconfig::HelperFacts& helper = coreconfig::kAwgHelper;
  return {std::string(helper.program) + TOVRA_EXECUTABLE_SUFFIX, std::string(helper.display_name),
          kAwgServicePinnedSha256};
}

CoreLocators::CoreLocators(const CorePrograms& programs)
    : verified_(std::make_shared<VerifiedPrograms>()),
      cores_(locators_of(programs, verified_, std::make_index_sequence<coreconfig::kCoreCount>{})),
      awg_service_(programs.awg_service, verified_) {}

}  // namespace tovra::runtime
