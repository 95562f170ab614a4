#pragma once
// The helper's command line: the build check, the version and usage lines,
// the command words and their exit codes. The exit code is the contract
// with the desktop program (common/awg/helper_protocol.h); the texts are
// for a person at a console.

#include <span>
#include <string>

#include "awg-service/build_record.h"
#include "common/awg/helper_protocol.h"
#include "common/result.h"

namespace tovra::awg {

// The command bodies behind the words.
class HelperCommands {
 public:
  virtual ~HelperCommands() = default;
  virtual Status validate(const std::string& config_path) = 0;
  virtual Status install(const std::string& config_path) = 0;
  virtual Status stop(const std::string& config_path) = 0;
  virtual Status status(const std::string& config_path, std::string& out) = 0;
  virtual Status tunnel_service(const std::string& config_path) = 0;
};

struct HelperRun {
  int exit_code = 0;
  std::string out;
  std::string err;
  // A failed command's own text, for the helper's log only.
  std::string reason;
};

// `args` are the arguments after the program's name.
HelperRun run_helper(std::span<const std::string> args, std::span<const BuildComponent> record,
                     const ComponentPins& pins, HelperCommands& commands);

}  // namespace tovra::awg
