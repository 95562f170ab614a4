// The subscriptions library's texts that reach the window: the subscription
// commands, the download's address and transport checks (and the same
// checks of a request to the panel service), the import.

#include <string>

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/subscriptions/add_link.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_commands.h"

namespace tovra::app::user_texts {

void subscriptions_texts(TextList& list) {
  namespace msg = subscriptions::msg;
  list.add(subscriptions::kNoSupportedServers);
  list.add(subscriptions::kEnterSubscriptionUrl);
  list.add(subscriptions::kNoSubscriptionSaved);
  list.add(subscriptions::kSubscriptionUpdateFailed);
  list.add(msg::import_not_persisted("{cause}"));
  list.add(subscriptions::kSubscriptionSuperseded);
  list.add(msg::kNewerAnswerKept);
  // the download; the address rules are the setting's (state_texts.cpp)
  const std::string request_failed = std::string(msg::kRequestFailedPrefix) + "{detail}";
  const std::string https_failed = std::string(msg::kHttpsRequestFailedPrefix) + "{detail}";
  for (const std::string_view text : {std::string_view(msg::kDnsFailed), msg::kDnsTimedOut, msg::kDnsEmpty,
                                      msg::kDnsNonPublic, msg::kClientFailed, msg::kTooManyRedirects,
                                      msg::kRedirectNoLocation, msg::kRedirectInvalid, msg::kTooLarge,
                                      msg::kInterrupted, msg::kTimedOut, std::string_view(request_failed),
                                      std::string_view(https_failed)}) {
    list.add(text);
    list.add(msg::with_subject(text, msg::kPanelSubject));
  }
  list.add(msg::kLookupFailed);
  list.add(msg::kUncheckedAddressRefused);
  list.add(msg::kRequestTimedOut);
  list.add(msg::kResponseInterrupted);
  list.add(msg::kResponseTooLarge);
}

}  // namespace tovra::app::user_texts
