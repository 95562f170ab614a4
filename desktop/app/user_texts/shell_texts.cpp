// The shell's texts that reach the window: the backup, launch at login, the
// start-up warnings, the files the window opens, the support report.

#include <string>

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/shell/messages.h"
#include "platform/opener.h"

namespace tovra::app::user_texts {

void shell_texts(TextList& list) {
  namespace msg = shell::msg;
  // backup
  list.add(msg::kBackupHwidInvalid);
  list.add(msg::kBackupTooManyServers);
  list.add(msg::kBackupInvalidServer);
  list.add(msg::kBackupSubscriptionInvalid);
  list.add(msg::backup_refused_blocked("{file}"));
  // launch at login
  list.add(msg::kProgramPathUnavailable);
  list.add(msg::autostart_entry_failed("{path}", "{cause}"));
  list.add(msg::launch_at_login_rolled_back("{cause}"));
  list.add(msg::launch_at_login_rollback_failed("{cause}", "{rollback}"));
  // start-up warnings: files that could not be read, secrets of another
  // user or machine (a data folder copied from elsewhere)
  list.add(msg::unreadable_blocked("{label}", "{cause}"));
  list.add(msg::invalid_blocked("{label}", "{cause}"));
  list.add(msg::kSettingsFileLabel);
  list.add(msg::kServerPoolLabel);
  list.add(msg::kSubscriptionMetaLabel);
  list.add(msg::kBackupLabel);
  list.add(msg::secret_kept("{source}", "{key}", "{reason}"));
  list.add(msg::server_details_kept("{source}", "{count}", "{reason}"));
  list.add(msg::kLanSharingStoppedWeakPassword);
  // the files and addresses the window opens
  list.add(platform::cannot_open_text("{path}", "{reason}"));
  list.add(platform::kNoOpenHandler);
  list.add(platform::kNotAbsoluteTarget);
  list.add(platform::kNotValidTarget);
  list.add(msg::kInvalidUrl);
  list.add(msg::kUnsupportedUrlScheme);
  // the support report
  list.add(msg::kSupportNeedsSubscription);
  list.add(std::string(msg::kSupportSendFailedPrefix) + "{detail}");
  list.add(std::string(msg::kSupportRefusedPrefix) + "{detail}");
  list.add(msg::kSupportDraftUnknown);
}

}  // namespace tovra::app::user_texts
