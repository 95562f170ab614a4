#include "awg-service/command_line.h"

#include "awg-service/messages.h"
#include "common/text/text.h"

namespace tovra::awg {

HelperRun run_helper(std::span<const std::string> args, std::span<const BuildComponent> record,
                     const ComponentPins& pins, HelperCommands& commands) {
  HelperRun run;
  if (const Status built = verify_build(record, pins); !built) {
    run.err = built.error().message + "\n";
    run.exit_code = kExitBuildCheck;
    return run;
  }
  if (args.size() == 1 && text::iequals_ascii(args[0], verb_word(HelperVerb::version))) {
    run.out = version_line(pins);
    return run;
  }
  const auto usage = [&run] {
    run.err = std::string(kUsageLine) + "\n";
    run.exit_code = kExitUsage;
    return run;
  };
  if (args.size() != 2) return usage();
  const std::string word = text::ascii_lower(args[0]);
  const std::optional<HelperVerb> verb = verb_with_path(word);
  if (!verb) return usage();
  const std::string& path = args[1];
  Status result;
  std::string out;
  switch (*verb) {
    case HelperVerb::stop: result = commands.stop(path); break;
    case HelperVerb::status: result = commands.status(path, out); break;
    case HelperVerb::install: result = commands.install(path); break;
    case HelperVerb::validate: result = commands.validate(path); break;
    case HelperVerb::tunnel_service: result = commands.tunnel_service(path); break;
    case HelperVerb::version: return usage();
  }
  if (!result) {
    // Every failure looks the same from outside; the reason stays inside.
    run.err = std::string(kFailureLine) + "\n";
    run.exit_code = kExitFailed;
    run.reason = word + ": " + result.error().message;
    return run;
  }
  run.out = std::move(out);
  return run;
}

}  // namespace tovra::awg
