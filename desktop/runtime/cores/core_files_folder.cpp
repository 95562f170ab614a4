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
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

Status check_core_files_folder(const fs::path& folder) {
  if (!platform::may_install_system_services()) return ok();
  std::error_code ec;
  fs::path existing = fs::absolute(folder, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  while (missing(existing) && existing.has_relative_path()) existing = existing.parent_path();
  for (const fs::path& place : {existing, existing.parent_path()}) {
    if (!platform::is_own_folder(place)) return fail(msg::data_folder_foreign(text::shown_path(place)));
  }
  if (!platform::elevated_files_folder_trusted(existing)) {
    return fail(msg::data_folder_open_to_others(text::shown_path(existing)));
  }
  return ok();
}

}  // namespace tovra::runtime
