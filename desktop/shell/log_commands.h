#pragma once
// The logs page and the links of the interface: reading and clearing the
// three logs, and handing the logs folder, the generated core configuration
// and outside addresses to the desktop's opener.

#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/state/store/app_state.h"
#include "platform/opener.h"

namespace tovra::shell {

// The project's messenger channel.
inline constexpr std::string_view kProjectChannelAddress = "https://t.me/tovra_desktop";

// The logs page's text (log::collect_log_tails of the logs folder).
std::string read_logs(const state::TovraAppState& state);
// Empties the three logs in place (a missing one is created); a file that
// cannot be emptied, or is a link, is passed over.
void clear_logs(const state::TovraAppState& state);

Status open_logs(const state::TovraAppState& state, platform::Opener& opener);
Status open_config(const state::TovraAppState& state, platform::Opener& opener);
Status open_project_channel(platform::Opener& opener);
// Only http, https and tg addresses, opened in their normalised form:
// "invalid url" for text that is no address, "unsupported url scheme".
Status open_external_url(std::string_view url, platform::Opener& opener);

}  // namespace tovra::shell
