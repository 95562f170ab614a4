// The Linux TUN refusal's advice: a command the user can paste as it is,
// naming this program's own file.

#include <gtest/gtest.h>

#include <string>

#include "desktop/app/messages.h"

namespace tovra::app {
namespace {

TEST(TunRefusal, TheSetcapAdviceNamesTheProgramsFileQuotedForTheShell) {
  struct Case {
    const char* program;
    const char* command;
  };
  const Case cases[] = {
      {"/opt/tovra/tovra_desktop", "sudo setcap cap_net_admin+ep /opt/tovra/tovra_desktop"},
      // Blanks and other shell characters in the path: one quoted word.
      {"/home/u/My Apps/tovra_desktop", "sudo setcap cap_net_admin+ep '/home/u/My Apps/tovra_desktop'"},
      {"/home/u/it's/$(x)/tovra_desktop", R"(sudo setcap cap_net_admin+ep '/home/u/it'\''s/$(x)/tovra_desktop')"},
      // The program's path could not be found: its file name.
      {"", "sudo setcap cap_net_admin+ep tovra_desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(msg::elevation_refused(c.program),
              std::string("Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN (") +
                  c.command + ").");
  }
}

}  // namespace
}  // namespace tovra::app
