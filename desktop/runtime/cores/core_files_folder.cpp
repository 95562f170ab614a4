/*
 * Decides which folder the cores' files may be written to, and returns the path to use from then
 * on. With administrator rights it climbs to the nearest existing folder, checks that one, and
 * adds the missing names below its real location.
 */
#include "desktop/runtime/cores/core_files_folder.h"

#include <system_error>

#include "common/text/path_text.h"
#include "desktop/runtime/messages.h"
#include "platform/file_trust.h"
#include "platform/platform.h"

namespace tovra::runtime {
namespace fs = std::filesystem;

namespace {

bool missing(const fs::path& path) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as existing and is judged, not climbed
  // past.
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

Result<fs::path> check_core_files_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path given = fs::absolute(folder, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  if (!platform::may_install_system_services()) return given;
  fs::path existing = given;
  while (missing(existing) && existing.has_relative_path()) existing = existing.parent_path();
  for (const fs::path& place : {existing, existing.parent_path()}) {
    if (!platform::is_own_folder(place)) return fail(msg::data_folder_foreign(text::shown_path(place)));
  }
  const std::optional<fs::path> real = platform::trusted_elevated_files_folder(existing);
  if (!real) return fail(msg::data_folder_open_to_others(text::shown_path(existing)));
  // What is still missing is made below the real folder, by its names.
  fs::path resolved = *real;
  // With /d/app existing and really at /srv/app, /d/app/core/x gives /srv/app/core/x. A ".." is
  // refused because it could lead out of the checked folder.
  for (const fs::path& part : given.lexically_relative(existing)) {
    if (part == "..") return fail(msg::data_folder_open_to_others(text::shown_path(existing)));
    if (!part.empty() && part != ".") resolved /= part;
  }
  return resolved;
}

}  // namespace tovra::runtime
