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

// Sets one variable of this process's environment for the life of the
// object (for the decisions the program reads from it at every call, such
// as safe UI QA mode), then puts the old value back. A null value removes
// the variable for that time.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::string& value);
  ScopedEnvVar(std::string name, const char* value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tovra::test
