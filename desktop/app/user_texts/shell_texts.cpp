// The texts of the files and addresses the window opens: the system
// launcher's own (platform/opener.h), not in a table yet.

#include "desktop/app/user_texts/user_texts.h"
#include "platform/opener.h"

namespace tovra::app::user_texts {

void shell_texts(TextList& list) {
  list.add(platform::cannot_open_text("{path}", "{reason}"));
  list.add(platform::kNoOpenHandler);
  list.add(platform::kNotAbsoluteTarget);
  list.add(platform::kNotValidTarget);
}

}  // namespace tovra::app::user_texts
