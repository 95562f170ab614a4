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
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/executable_file.h"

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

// Creates the folders, each the administrators' alone, on a way that no one
// else can change (platform::path_trusted). Error: the first folder that is
// not.
Status prepare_helper_folder(const HelperFolder& folder);

// What "install" copies into bin/, read before anything on the system
// changes: the running helper's own bytes, and beside the file the helper
// was started from, the engine and the adapter library when they are there.
struct ProgramSources {
  std::filesystem::path helper_image;  // opens the running helper's own bytes
  std::filesystem::path engine;
  // The engine's pinned digest (hex); empty where this build pins none.
  std::string engine_sha256;
  // An outside library the user puts there (Windows: Wintun's); empty for
  // none. Nothing pins it: it is taken from the helper's own trusted folder.
  std::filesystem::path adapter{};
};
struct ProgramImages {
  std::string helper;
  std::optional<std::string> engine;
  std::optional<std::string> adapter{};
};

// Reads each program once, through one handle. An engine whose digest is
// not its pin is refused ("the tunnel engine ... is not the pinned one").
Result<ProgramImages> read_programs(const ProgramSources& sources);

// Writes the images into bin/, each beside its place, flushed and moved over
// the old copy (a copy that already holds those bytes, such as the running
// service's own helper, is left as it is), read back and compared with the
// digest of the image; an engine or adapter library of an earlier install
// goes when there is none now. Then records the digests in bin/digests. The
// helper copy's digest (hex).
Result<std::string> install_programs(const HelperFolder& folder, const ProgramImages& images);

// The programs a tunnel run may start or load, each held open on the bytes
// whose digest was checked (platform::ExecutableFile::read_all_into_copy):
// what runs is what was checked, whatever happens to bin/ afterwards. Keep
// them until the run ends.
struct CheckedPrograms {
  platform::ExecutableFile engine;
  std::optional<platform::ExecutableFile> adapter;
};

// Whether the files in bin/ still have the digests recorded at the copy:
// the helper (which must be the running program `running`), the engine, and
// the adapter library when one was copied. The engine and the adapter are
// checked through the handles they come back in.
Result<CheckedPrograms> verify_programs(const HelperFolder& folder, const std::filesystem::path& running);

// Writes a configuration's text into config/NAME.conf (owner-only, flushed,
// moved over the old one).
Result<std::filesystem::path> copy_config(const HelperFolder& folder, std::string_view tunnel, std::string_view text);

// Whether `path` names a file directly inside config/.
bool is_in_config_dir(const HelperFolder& folder, const std::filesystem::path& path);

// Appends one line to log/NAME.log (owner-only).
void log_line(const HelperFolder& folder, std::string_view tunnel, std::string_view line);

}  // namespace tovra::awg
