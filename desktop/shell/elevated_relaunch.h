#pragma once
// What the relaunch_admin command asks of the running program: start an
// elevated copy that resumes the connection, then end this one. The program's
// exit sequence implements it; the command layer only calls it.

#include "common/result.h"

namespace tovra::shell {

class ElevatedRelaunch {
 public:
  virtual ~ElevatedRelaunch() = default;
  // Returns only when this process goes on running (the relaunch was refused
  // or failed), or where a test keeps the process alive.
  virtual Status relaunch_admin() = 0;
};

}  // namespace tovra::shell
