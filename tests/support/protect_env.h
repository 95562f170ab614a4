#pragma once
// Points the user's protection key at a folder of the test, so tests never
// touch the real user's key, and can play "another user" by switching it.
// Where the protection belongs to the operating system's user (DPAPI on
// Windows) this changes nothing, and protection_user_can_be_switched() says
// so; tests of another user's data skip there.

#include <filesystem>
#include <optional>
#include <string>

namespace tovra::test {

bool protection_user_can_be_switched();

class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& dir);
  ~ScopedConfigHome();
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

 private:
  std::optional<std::string> old_;
  bool set_ = false;
};

}  // namespace tovra::test
