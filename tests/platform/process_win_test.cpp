// What only Windows shows of the process runner: a handle this program made
// inheritable (the C runtime's descriptors are, by default) is not handed to
// a child, because only the child's three standard handles are listed for
// inheritance.

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

int open_exclusive(const std::filesystem::path& path) {
  return ::_wsopen(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE);
}

TEST(ProcessRunnerWindows, ChildDoesNotInheritOtherHandles) {
  test::TempDir dir;
  const auto locked = dir / "locked";
  const int fd = open_exclusive(locked);
  ASSERT_GE(fd, 0);

  ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = {"hang"};
  auto child = start_process(command);
  ASSERT_TRUE(child) << child.error().message;
  ::_close(fd);

  // With a copy of the handle in the child the file would still be open,
  // and a second exclusive open would be refused.
  const int again = open_exclusive(locked);
  EXPECT_GE(again, 0);
  if (again >= 0) ::_close(again);
  child->kill_tree();
}

}  // namespace
}  // namespace tovra::platform
