#pragma once
// A local user of the test's own, made with useradd and removed with userdel
// when the test ends: someone else on the machine, for the tests of what a
// program with administrator rights does with another user's folders.
// POSIX only, and only for root; `uid()` is empty when none could be made.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace tovra::test {

class ScopedLocalUser {
 public:
  ScopedLocalUser() {
    std::random_device rd;
    name_ = "tovra-t" + std::to_string(rd() % 1000000);
    const std::string add =
        "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (::geteuid() != 0 || std::system(add.c_str()) != 0) return;
    made_ = true;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ScopedLocalUser() {
    // Nothing to do when it fails: the name is the test's own.
    if (made_ && std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
  }
  ScopedLocalUser(const ScopedLocalUser&) = delete;
  ScopedLocalUser& operator=(const ScopedLocalUser&) = delete;

  std::optional<uid_t> uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
  std::optional<uid_t> uid_;
  gid_t gid_ = 0;
};

}  // namespace tovra::test
