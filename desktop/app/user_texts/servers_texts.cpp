// The server importers' texts that reach the window: what add_link refused
// and why.

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/servers/messages.h"

namespace tovra::app::user_texts {

void servers_texts(TextList& list) {
  namespace msg = servers::msg;
  list.add(msg::kLinkNotImported);
  list.add(msg::entries_refused("{count}", "{named}"));
  list.add_number(msg::line_entry(7), "7", "{number}");
  list.add(msg::kPlaceholderAddress);
  list.add(msg::kLineNotUtf8);
  list.add_number(msg::list_entry(7), "7", "{number}");
  list.add(msg::kEntryNotUtf8);
  list.add(msg::kConfigNotUtf8);
  list.add(msg::endpoint_placeholder("{host}"));
  list.add(msg::kHostNotUtf8);
  list.add(msg::kHostEmpty);
  list.add(msg::kHostNotDomainName);
}

}  // namespace tovra::app::user_texts
