#pragma once
// The start of the program at login, as the settings commands drive it.

#include "common/result.h"

namespace tovra::state {

// Registers or removes the program's start at login.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Status apply_launch_at_login(bool enabled) = 0;
};

}  // namespace tovra::state
