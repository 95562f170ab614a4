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

// Run from its build folder, the program is told to install first and to
// give the installed program the capability.
TEST(TunRefusal, FromTheBuildFolderTheAdviceNamesTheInstalledProgram) {
  const msg::BuildPlace place{"/home/u/tovra/build", "/usr/local"};
  const std::string installed = "sudo cmake --install /home/u/tovra/build --prefix /usr/local), ";
  EXPECT_EQ(msg::elevation_refused("/home/u/tovra/build/desktop/app/tovra_desktop", place),
            "Linux не разрешила запуск VPN в режиме TUN: программа запущена из папки сборки. Установите её (" +
                installed +
                "дайте установленной программе возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep "
                "/usr/local/bin/tovra_desktop) и запускайте /usr/local/bin/tovra_desktop (README, «TUN mode on "
                "Linux»).");
  // Quoted where the folders need it.
  const msg::BuildPlace blanks{"/home/u/my tovra/build/", "/opt/to vra"};
  const std::string text = msg::elevation_refused("/home/u/my tovra/build/desktop/app/tovra_desktop", blanks);
  EXPECT_NE(text.find("sudo cmake --install '/home/u/my tovra/build/' --prefix '/opt/to vra'"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sudo setcap cap_net_admin+ep '/opt/to vra/bin/tovra_desktop'"), std::string::npos) << text;
  // Elsewhere (installed, or a folder merely named alike) the program's own file.
  for (const char* program : {"/usr/local/bin/tovra_desktop", "/home/u/tovra/build2/tovra_desktop"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(msg::elevation_refused(program, place),
              std::string("Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN "
                          "(sudo setcap cap_net_admin+ep ") +
                  program + ").");
  }
}

}  // namespace
}  // namespace tovra::app
