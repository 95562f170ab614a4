#include "platform/window/held_events.h"

#include <string>
#include <utility>

namespace tovra::platform::window {

void HeldShellEvents::hand_on_to(ShellHandlers late) {
  late_ = std::move(late);
  given_ = true;
}

void HeldShellEvents::pass(Event event) {
  if (flowing_) {
    event(late_, *shell_);
  } else {
    kept_.push_back(std::move(event));
  }
}

void HeldShellEvents::setup(WebShell& shell) {
  shell_ = &shell;
  if (late_.setup) late_.setup(shell);
  // An event handed on may bring another (an exit reports one): it queues
  // behind the kept ones, so the order stays the order of arrival.
  while (!kept_.empty()) {
    Event event = std::move(kept_.front());
    kept_.pop_front();
    event(late_, shell);
  }
  flowing_ = given_;
}

ShellHandlers HeldShellEvents::handlers() {
  ShellHandlers h;
  h.setup = [this](WebShell& shell) { setup(shell); };
  h.on_message = [this](std::string line, LineOut reply) {
    pass([line = std::move(line), reply = std::move(reply)](const ShellHandlers& late, WebShell&) mutable {
      if (late.on_message) late.on_message(std::move(line), std::move(reply));
    });
  };
  h.on_window_event = [this](WebShell&, WindowEvent event) {
    pass([event](const ShellHandlers& late, WebShell& shell) {
      if (late.on_window_event) late.on_window_event(shell, event);
    });
  };
  h.on_tray_menu = [this](WebShell&, std::string_view id) {
    pass([id = std::string(id)](const ShellHandlers& late, WebShell& shell) {
      if (late.on_tray_menu) late.on_tray_menu(shell, id);
    });
  };
  h.on_tray_icon = [this](WebShell&, TrayIconEvent event) {
    pass([event](const ShellHandlers& late, WebShell& shell) {
      if (late.on_tray_icon) late.on_tray_icon(shell, event);
    });
  };
  h.on_run_event = [this](WebShell&, RunEvent event) {
    pass([event](const ShellHandlers& late, WebShell& shell) {
      if (late.on_run_event) late.on_run_event(shell, event);
    });
  };
  h.on_end_requested = [this](WebShell&) {
    pass([](const ShellHandlers& late, WebShell& shell) {
      if (late.on_end_requested) {
        late.on_end_requested(shell);
      } else {
        shell.exit(0);
      }
    });
  };
  h.on_display_lost = [this] {
    if (given_ && late_.on_display_lost) late_.on_display_lost();
  };
  h.on_page_lost = [this](WebShell&, std::string_view reason) {
    pass([reason = std::string(reason)](const ShellHandlers& late, WebShell& shell) {
      if (late.on_page_lost) {
        late.on_page_lost(shell, reason);
      } else {
        shell.exit(1);
      }
    });
  };
  return h;
}

}  // namespace tovra::platform::window
