#pragma once
// Handlers for a shell that starts before its owner's handlers exist (the
// window opens and its page loads while the program's state still loads):
// every event that comes meanwhile is kept, in the order it came (a page
// line with its reply channel, a close request, an end request, a lost
// page, a tray click, a run event), and handed on once the owner's handlers
// are given, right after their setup step; from then on each event goes
// straight through.
//
// A lost display is the one event not kept: the thread that reports it
// never returns to the loop. Before the handlers exist nothing of the
// owner's runs that would need stopping, so it is let go.
//
// Event-loop thread only, as the shell calls its handlers. The object must
// outlive the shell made with its handlers().

#include <deque>
#include <functional>

#include "platform/window/web_shell.h"

namespace tovra::platform::window {

class HeldShellEvents {
 public:
  // The handlers to make the shell with.
  ShellHandlers handlers();

  // The owner's handlers, given before the shell's run(). Their setup runs
  // first, then the events kept so far, in order. Without an end-request or
  // a page-lost handler the shell's loop ends (exit(0), exit(1)), as a shell
  // without handlers does.
  void hand_on_to(ShellHandlers late);

 private:
  using Event = std::function<void(const ShellHandlers&, WebShell&)>;
  // Runs `event` now when the events flow, else keeps it.
  void pass(Event event);
  void setup(WebShell& shell);

  ShellHandlers late_;
  bool given_ = false;
  // Set once the setup has run and the kept events were handed on.
  bool flowing_ = false;
  WebShell* shell_ = nullptr;
  std::deque<Event> kept_;
};

}  // namespace tovra::platform::window
