// The server importers' texts that reach the window.

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/servers/messages.h"

namespace tovra::app::user_texts {

void servers_texts(TextList& list) { list.add(servers::msg::kLinkNotImported); }

}  // namespace tovra::app::user_texts
