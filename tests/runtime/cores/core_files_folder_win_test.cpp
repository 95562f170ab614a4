// Without administrator rights a Windows run keeps what its cores read in
// its data folder: there is no administrators' folder for it.

#include <gtest/gtest.h>

#include "platform/admin_folder.h"
#include "platform/platform.h"

namespace tovra::platform {
namespace {

TEST(CoreFilesFolderWin, APlainRunHasNoAdministratorsFolder) {
  if (query_process_elevated()) GTEST_SKIP() << "this binary runs unelevated";
  EXPECT_FALSE(elevated_core_files_root());
}

}  // namespace
}  // namespace tovra::platform
