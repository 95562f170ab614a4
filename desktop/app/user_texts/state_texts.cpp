// The state files' writer's text that reaches the window (platform/
// pending_file.h), not in a table yet.

#include "desktop/app/user_texts/user_texts.h"
#include "platform/pending_file.h"

namespace tovra::app::user_texts {

void state_texts(TextList& list) { list.add(platform::folder_is_link("{folder}")); }

}  // namespace tovra::app::user_texts
