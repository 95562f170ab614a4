#include "awg-service/helper_folder.h"

#include <sstream>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/admin_folder.h"
#include "platform/executable_file.h"
#include "platform/file_trust.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"

namespace tovra::awg {
namespace fs = std::filesystem;
namespace {

std::string digest_hex(std::string_view bytes) { return text::hex_lower(platform::sha256(bytes)); }

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Writes `bytes` into a new file beside `to`, flushed, then moves it over
// `to`.
Status write_replacing(const fs::path& to, std::string_view bytes, bool executable) {
  if (!executable) return platform::write_file_replacing(to, bytes, platform::FileAccess::OwnerOnly);
  return platform::write_file_replacing(to, bytes, platform::FileAccess::OwnerOnly, platform::make_owner_executable);
}

// The copy of `bytes` at `to`, checked against their digest. A copy that
// holds them already is not written again (on Windows the running service's
// own file cannot be replaced).
Result<std::string> place(std::string_view bytes, const fs::path& to) {
  const std::string digest = digest_hex(bytes);
  if (const Result<std::string> there = platform::read_file(to); there && digest_hex(*there) == digest) return digest;
  TOVRA_TRY(write_replacing(to, bytes, true));
  TOVRA_ASSIGN(const std::string copied, platform::read_file(to));
  if (digest_hex(copied) != digest) return fail("the copy at " + text::path_text(to).value_or("bin") + " differs from what was read");
  return digest;
}

// The whole file, read through one handle.
Result<std::string> read_through(platform::ExecutableFile& file) {
  std::string bytes;
  std::string block(64 * 1024, '\0');
  for (;;) {
    TOVRA_ASSIGN(const std::size_t n, file.read(block));
    if (n == 0) return bytes;
    bytes.append(block.data(), n);
  }
}

}  // namespace

Status prepare_helper_folder(const HelperFolder& folder) {
  for (const fs::path& dir : {folder.root, folder.bin(), folder.config_dir(), folder.state_dir(), folder.log_dir()}) {
    TOVRA_TRY(platform::ensure_admin_only_folder(dir));
    // A folder is only the administrators' when nobody else can rename one
    // above it either (on Windows, a folder under ProgramData that another
    // user created before the first install is that user's).
    if (!platform::path_trusted(dir)) {
      return fail("the helper's folder " + text::path_text(dir).value_or("") + " is in a place that other users can change");
    }
  }
  return ok();
}

Result<ProgramImages> read_programs(const ProgramSources& sources) {
  ProgramImages images;
  TOVRA_ASSIGN(platform::ExecutableFile helper, platform::ExecutableFile::open(sources.helper_image));
  TOVRA_ASSIGN(images.helper, read_through(helper));
  std::error_code ec;
  if (!sources.adapter.empty() && fs::is_regular_file(sources.adapter, ec)) {
    TOVRA_ASSIGN(platform::ExecutableFile adapter, platform::ExecutableFile::open(sources.adapter));
    TOVRA_ASSIGN(images.adapter, read_through(adapter));
  }
  if (!fs::exists(sources.engine, ec)) return images;
  TOVRA_ASSIGN(platform::ExecutableFile engine, platform::ExecutableFile::open(sources.engine));
  TOVRA_ASSIGN(std::string engine_bytes, read_through(engine));
  // The service runs it as root: only the engine this build was made with.
  if (!sources.engine_sha256.empty() && !text::iequals_ascii(digest_hex(engine_bytes), sources.engine_sha256)) {
    return fail("the tunnel engine " + text::path_text(sources.engine).value_or("beside the helper") +
                " is not the pinned one");
  }
  images.engine = std::move(engine_bytes);
  return images;
}

Result<std::string> install_programs(const HelperFolder& folder, const ProgramImages& images) {
  std::string manifest;
  TOVRA_ASSIGN(const std::string helper_digest, place(images.helper, folder.helper()));
  manifest += helper_digest + "  " + folder.helper_file + "\n";
  if (images.engine) {
    TOVRA_ASSIGN(const std::string engine_digest, place(*images.engine, folder.engine()));
    manifest += engine_digest + "  " + folder.engine_file + "\n";
  } else {
    std::error_code ec;
    fs::remove(folder.engine(), ec);
  }
  if (!folder.adapter_file.empty()) {
    const fs::path adapter = folder.bin() / folder.adapter_file;
    if (images.adapter) {
      TOVRA_ASSIGN(const std::string adapter_digest, place(*images.adapter, adapter));
      manifest += adapter_digest + "  " + folder.adapter_file + "\n";
    } else {
      std::error_code ec;
      fs::remove(adapter, ec);
    }
  }
  TOVRA_TRY(write_replacing(folder.digests(), manifest, false));
  return helper_digest;
}

Result<CheckedPrograms> verify_programs(const HelperFolder& folder, const fs::path& running) {
  if (!same_file(running, folder.helper())) {
    return fail("the service runs " + text::path_text(running).value_or("another program") + ", not the helper's own copy");
  }
  TOVRA_ASSIGN(const std::string manifest, platform::read_file(folder.digests()));
  std::istringstream in(manifest);
  bool helper_checked = false;
  std::optional<platform::ExecutableFile> engine;
  std::optional<platform::ExecutableFile> adapter;
  for (std::string line; std::getline(in, line);) {
    const std::size_t sep = line.find("  ");
    if (sep == std::string::npos) continue;
    const std::string recorded = line.substr(0, sep);
    const std::string name = line.substr(sep + 2);
    const bool is_helper = name == folder.helper_file;
    const bool is_engine = name == folder.engine_file;
    const bool is_adapter = !name.empty() && name == folder.adapter_file;
    if (!is_helper && !is_engine && !is_adapter) continue;
    TOVRA_ASSIGN(platform::ExecutableFile file, platform::ExecutableFile::open(folder.bin() / name));
    platform::Sha256Stream hash;
    const auto sink = [&hash](std::span<const char> bytes) { hash.update(bytes); };
    // The helper is only compared; the engine and the adapter are hashed on
    // their way into the copies that will run.
    if (is_helper) {
      TOVRA_ASSIGN(const std::string bytes, read_through(file));
      sink(bytes);
    } else {
      TOVRA_TRY(file.read_all_into_copy("tovra-awg-" + name, sink, folder.state_dir()));
    }
    if (text::hex_lower(hash.finish()) != recorded) return fail(name + " differs from the copy made at install");
    helper_checked = helper_checked || is_helper;
    if (is_engine) engine.emplace(std::move(file));
    if (is_adapter) adapter.emplace(std::move(file));
  }
  if (!helper_checked) return fail("no digest is recorded for " + folder.helper_file);
  if (!engine) return fail("the tunnel engine " + folder.engine_file + " is not installed beside the helper");
  return CheckedPrograms{std::move(*engine), std::move(adapter)};
}

Result<fs::path> copy_config(const HelperFolder& folder, std::string_view tunnel, std::string_view text) {
  const fs::path to = folder.config(tunnel);
  TOVRA_TRY(write_replacing(to, text, false));
  return to;
}

bool is_in_config_dir(const HelperFolder& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const fs::path dir = fs::weakly_canonical(folder.config_dir(), ec);
  if (ec || parent != dir) return false;
  const Result<bool> link = platform::is_link_or_reparse_point(path);
  return link && !*link;
}

void log_line(const HelperFolder& folder, std::string_view tunnel, std::string_view line) {
  (void)platform::append_to_file(folder.log(tunnel), std::string(line) + "\n", platform::FileAccess::OwnerOnly);
}

}  // namespace tovra::awg
