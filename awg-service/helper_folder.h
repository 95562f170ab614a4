#pragma once
// The helper's own folder, the administrators' alone: the copies of the
// helper and its engine that the service runs (with their digests, taken
// when they were copied), the configurations the services load, the service
// state and the log.
//
//   ROOT/bin/     the helper, the engine, "digests"
//   ROOT/config/  NAME.conf, owner-only
//   ROOT/state/   the Linux service manager's records, and per tunnel what a
//                 run added that outlives its engine (NAME.added)
//   ROOT/log/     NAME.log

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::awg {

struct HelperFolder {
  std::filesystem::path root;
  std::string helper_file;  // the helper's file name
  std::string engine_file;  // the engine's file name
  // An outside library the engine loads from its own folder (Windows:
  // Wintun's); empty for none.
  std::string adapter_file{};

  std::filesystem::path bin() const { return root / "bin"; }
  std::filesystem::path config_dir() const { return root / "config"; }
  std::filesystem::path state_dir() const { return root / "state"; }
  std::filesystem::path log_dir() const { return root / "log"; }
  std::filesystem::path helper() const { return bin() / helper_file; }
  std::filesystem::path engine() const { return bin() / engine_file; }
  std::filesystem::path digests() const { return bin() / "digests"; }
  std::filesystem::path config(std::string_view tunnel) const { return config_dir() / (std::string(tunnel) + ".conf"); }
  std::filesystem::path log(std::string_view tunnel) const { return log_dir() / (std::string(tunnel) + ".log"); }
  std::filesystem::path tunnel_record(std::string_view tunnel) const {
    return state_dir() / (std::string(tunnel) + ".added");
  }
};

// Creates the folders, each the administrators' alone.
Status prepare_helper_folder(const HelperFolder& folder);

// Copies the running helper and, when they are beside it, the engine and
// the adapter library into bin/, each written beside its place, flushed and moved over the old
// copy, read back and compared with the digest of what was read; then
// records the digests in bin/digests. The helper copy's digest (hex).
Result<std::string> install_programs(const HelperFolder& folder, const std::filesystem::path& helper_source,
                        const std::filesystem::path& engine_source);

// Whether the files in bin/ still have the digests recorded at the copy:
// the helper (which must be the running program `running`), the engine, and
// the adapter library when one was copied.
Status verify_programs(const HelperFolder& folder, const std::filesystem::path& running);

// Writes a configuration's text into config/NAME.conf (owner-only, flushed,
// moved over the old one).
Result<std::filesystem::path> copy_config(const HelperFolder& folder, std::string_view tunnel, std::string_view text);

// Whether `path` names a file directly inside config/.
bool is_in_config_dir(const HelperFolder& folder, const std::filesystem::path& path);

// Appends one line to log/NAME.log (owner-only).
void log_line(const HelperFolder& folder, std::string_view tunnel, std::string_view line);

}  // namespace tovra::awg
