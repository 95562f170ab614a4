#include "platform/window/page_link.h"

#include "platform/window/messages.h"

namespace tovra::platform::window {

PageLoss PageLink::process_gone(std::string_view why, bool reloadable) {
  spoke_ = false;
  ++ended_;
  // The back end lives on: a page loaded again asks for its state anew.
  if (reloadable && ended_ <= kReloadLimit) return {true, {}};
  return {false, ended_ == 1 ? msg::page_lost(why) : msg::page_lost_again(ended_, why)};
}

}  // namespace tovra::platform::window
