#include "platform/window/page_link.h"

namespace tovra::platform::window {

PageLoss PageLink::process_gone(std::string_view why, bool reloadable) {
  spoke_ = false;
  ++ended_;
  // The back end lives on: a page loaded again asks for its state anew.
  if (reloadable && ended_ <= kReloadLimit) return {true, {}};
  const std::string ended = ended_ == 1 ? std::string("ended (")
                                        : "ended " + std::to_string(ended_) + " times (the last time ";
  return {false, "the window's web view process " + ended + std::string(why) + "); the page was not loaded again"};
}

}  // namespace tovra::platform::window
