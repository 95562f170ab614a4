#pragma once
// The rules between a shell and its page, the same for every web view: a
// page that begins to load listens to nothing until it speaks (its first
// request fetches the whole state anyway, and a snapshot pushed meanwhile
// would only hold up its load); lines go to the own page only; a page whose
// process is gone is loaded again a few times and then reported lost, with
// a text saying why. OS-free; each shell feeds it its view's events.

#include <string>
#include <string_view>

namespace tovra::platform::window {

// What a shell does once its page's process is gone.
struct PageLoss {
  // Load the start address again; otherwise the page is lost: report
  // `reason` (ShellHandlers::on_page_lost).
  bool reload = false;
  std::string reason;
};

class PageLink {
 public:
  // How often a page whose process died is loaded again.
  static constexpr int kReloadLimit = 3;

  // A top-level load began.
  void load_started() { spoke_ = false; }
  // A bridge line came from the own page.
  void own_page_spoke() { spoke_ = true; }
  // Whether a line may go to the page now; `shows_own_page`: the view shows
  // the own origin.
  bool may_deliver(bool shows_own_page) const { return shows_own_page && spoke_; }
  // The page's process is gone (`why`: msg::kViewCrashed, ...). `reloadable`:
  // the view can load a page again (not when its browser itself ended).
  PageLoss process_gone(std::string_view why, bool reloadable = true);

 private:
  bool spoke_ = false;
  int ended_ = 0;
};

}  // namespace tovra::platform::window
