// The application state's texts that reach the window: the settings checks,
// the connection's prerequisites, the state files and the rollbacks.

#include <string>

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/store/operation_guard.h"
#include "platform/pending_file.h"

namespace tovra::app::user_texts {

void state_texts(TextList& list) {
  namespace msg = state::msg;
  list.add(state::kShutdownInProgress);
  // settings checks
  list.add(msg::kTunMtuRange);
  list.add(msg::kMuxConcurrencyRange);
  list.add(msg::kExpiryDaysRange);
  list.add(msg::kUserAgentInvalid);
  list.add(msg::kLanCredentialsInvalid);
  list.add(msg::kTunDnsCount);
  list.add(msg::between("{label}", "{minimum}", "{maximum}"));
  list.add(msg::kListenerPorts);
  list.add(msg::kTimeouts);
  list.add(msg::kLimits);
  list.add(msg::kVpnSelectedNeedsRule);
  list.add(msg::proxy_port_conflict("{port}"));
  list.add(msg::kLanSharingNeedsAuth);
  list.add(msg::kLanAuthIncomplete);
  list.add(msg::kLanPasswordTooShort);
  list.add(msg::kNoLanListenerPort);
  list.add(msg::kSubscriptionUrlInvalid);
  list.add(msg::kSubscriptionUrlNotHttps);
  list.add(msg::kSubscriptionUrlCredentials);
  list.add(msg::kSubscriptionUrlNoHost);
  list.add(msg::kSubscriptionUrlLocalHost);
  list.add(msg::kSubscriptionUrlNoPort);
  // connection prerequisites
  list.add(msg::awg_unsupported("{what}"));
  list.add(msg::kFakeDnsNeedsTunMode);
  list.add(msg::kFakeDnsNeedsHijack);
  list.add(msg::kFakeDnsNotOnAwg);
  list.add(msg::kTlsFragmentSingBoxOnly);
  list.add(msg::kUnsupportedTransport);
  list.add(msg::kUnsupportedTcpHeader);
  list.add(msg::kUnknownRoutingPreset);
  // files and transactions; an error with how its rollback went after it
  list.add(platform::folder_is_link("{folder}"));
  list.add(msg::kServerNotFound);
  list.add(std::string(msg::kSelectionNotPersisted) + "{cause}");
  list.add("{error}" + std::string(msg::kRollbackSucceeded));
  list.add("{error}" + std::string(msg::kRollbackInMemoryOnly));
  list.add("{error}" + std::string(msg::kRollbackRestoredConnection));
  list.add("{error}" + std::string(msg::kPreviousNoLongerActive));
  list.add(std::string(msg::kLaunchAtLoginUpdateFailedPrefix) + "{cause}");
  list.add(std::string(msg::kCommitFailedPrefix) + "{cause}");
  list.add(msg::kNoReplacement);
  list.add(msg::kPreviousUnavailable);
  list.add(msg::kJournalCorrupt);
  list.add(msg::damaged_copy_kept("{file}", "{copy}"));
}

}  // namespace tovra::app::user_texts
