/*
 * Carries out the logs page's actions and the interface's links by passing paths from the state,
 * or addresses, to the log helpers and the opener. The opener's status goes back to the caller
 * unchanged, while clearing reports nothing.
 */
#include "desktop/shell/log_commands.h"

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/log/app_log.h"
#include "desktop/log/log_tails.h"
#include "desktop/shell/messages.h"
#include "platform/platform.h"

namespace tovra::shell {

std::string read_logs(const state::TovraAppState& state) { return log::collect_log_tails(state.paths.logs_dir); }

void clear_logs(const state::TovraAppState& state) {
  // A core still running goes on appending to its emptied file; the older
  // halves go too.
  for (const std::string_view name : log::kLogFileNames) {
    const std::filesystem::path file = state.paths.logs_dir / name;
    (void)platform::truncate_file(file);
    // The overload with an error code does not throw when the older half is missing or cannot be
    // removed, so the loop goes on to the next log.
    std::error_code ignored;
    std::filesystem::remove(log::rotated_log_path(file), ignored);
  }
}

Status open_logs(const state::TovraAppState& state, platform::Opener& opener) {
  return opener.open_path(state.paths.logs_dir);
}

Status open_config(const state::TovraAppState& state, platform::Opener& opener) {
  return opener.open_path(state.paths.config_dir / coreconfig::kSingBoxConfigFile);
}

Status open_project_channel(platform::Opener& opener) { return opener.open_address(kProjectChannelAddress); }

Status open_external_url(std::string_view url, platform::Opener& opener) {
  const auto parsed = url::parse(text::trim(url));
  if (!parsed) return fail(std::string(msg::kInvalidUrl));
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "tg") {
    return fail(std::string(msg::kUnsupportedUrlScheme));
  }
  // Opens the address as parsed, the one whose scheme was checked above, not the caller's raw
  // text.
  return opener.open_address(parsed->href());
}

}  // namespace tovra::shell
