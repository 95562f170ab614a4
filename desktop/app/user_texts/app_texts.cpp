// The program's own texts that reach the window: the refused restart for
// TUN on each OS.

#include "desktop/app/messages.h"
#include "desktop/app/user_texts/user_texts.h"

namespace tovra::app::user_texts {

void app_texts(TextList& list) {
  list.add(msg::kSafeUiQaRefused);
  list.add(msg::kTunRefusedWindows);
  list.add(msg::tun_refused_linux("{path}"));
  list.add(msg::tun_refused_build_tree("{build}", "{prefix}", "{path}"));
}

}  // namespace tovra::app::user_texts
